#include "util/trusted_code.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update/update_support.hpp"

// Code run from the data folder (an installed update, the speech engine)
// must be the doctor's own: planted links and folders others can write are
// refused, and the system copy runs instead.
namespace varnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
namespace support = test_support::update;

constexpr uid_t nobody = 65534;

// A data folder holding one installed copy, private as the app makes it.
struct Tree {
    test_support::TempDir home;
    fs::path data = home / "VarnelMedical";
    fs::path outside = home / "ailleurs";
    fs::path program = data / "updates/versions/9.0.0/bin/varnel-medical";

    Tree() {
        fs::create_directories(program.parent_path());
        fs::create_directories(outside);
        support::write_file(program, "#!/bin/sh\nexit 0\n");
        ::chmod(program.c_str(), 0700);
        for (fs::path dir = program.parent_path(); dir != home.path; dir = dir.parent_path()) {
            ::chmod(dir.c_str(), 0700);
        }
    }
};

TEST(TrustedCode, EachComponentFromTheDataFolderDown) {
    struct Case {
        const char* name;
        std::function<void(Tree&)> plant;
        const char* refusal;  // nullptr: accepted
    };
    const auto python = [](Tree& t) { return t.data / "sidecar/.venv/bin/python"; };
    const Case cases[] = {
        {"untouched copy", [](Tree&) {}, nullptr},
        {"group-writable folder", [](Tree& t) { ::chmod((t.data / "updates/versions").c_str(), 0770); },
         "modifiable par d'autres utilisateurs"},
        {"others-writable program", [](Tree& t) { ::chmod(t.program.c_str(), 0702); },
         "modifiable par d'autres utilisateurs"},
        {"data folder writable by others", [](Tree& t) { ::chmod(t.data.c_str(), 0777); },
         "modifiable par d'autres utilisateurs"},
        {"program of another user", [](Tree& t) { (void)::chown(t.program.c_str(), nobody, nobody); },
         "appartient à un autre utilisateur"},
        {"folder linked out of the data folder",
         [](Tree& t) {
             fs::rename(t.data / "updates/versions/9.0.0", t.outside / "9.0.0");
             fs::create_directory_symlink(t.outside / "9.0.0", t.data / "updates/versions/9.0.0");
         },
         "lien vers un dossier hors du dossier de données"},
        {"link inside the folder to a good copy",
         [](Tree& t) {
             fs::rename(t.data / "updates/versions/9.0.0", t.data / "updates/versions/real");
             fs::create_directory_symlink("real", t.data / "updates/versions/9.0.0");
         },
         nullptr},
        {"link inside the folder to a writable copy",
         [](Tree& t) {
             fs::rename(t.data / "updates/versions/9.0.0", t.data / "updates/versions/real");
             ::chmod((t.data / "updates/versions/real").c_str(), 0777);
             fs::create_directory_symlink("real", t.data / "updates/versions/9.0.0");
         },
         "modifiable par d'autres utilisateurs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree fresh;
        c.plant(fresh);
        auto checked = trusted_code::check(fresh.data, fresh.program);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked) << checked.error().full();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().outermost(), "code refusé");
            EXPECT_THAT(checked.error().full(), HasSubstr(c.refusal));
        }
    }

    // A venv's interpreter links out to the system's Python: accepted only
    // when that file is root's and writable by nobody else.
    struct Interpreter {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool accepted;
    };
    for (const auto& [name, owner, mode, accepted] : {Interpreter{"root's 0755", 0, 0755, true},
                                                      Interpreter{"root's, others may write", 0, 0757, false},
                                                      Interpreter{"another user's", nobody, 0755, false}}) {
        SCOPED_TRACE(name);
        Tree fresh;
        const fs::path system_python = fresh.outside / "python3.11";
        support::write_file(system_python, "#!/bin/sh\n");
        ASSERT_EQ(::chown(system_python.c_str(), owner, owner), 0);
        ::chmod(system_python.c_str(), mode);
        fs::create_directories(python(fresh).parent_path());
        fs::create_symlink(system_python, python(fresh));
        auto checked = trusted_code::check(fresh.data, python(fresh));
        EXPECT_EQ(checked.has_value(), accepted) << (checked ? "" : checked.error().full());
    }

    Tree tree;
    EXPECT_FALSE(trusted_code::check(tree.data, tree.outside / "varnel-medical"));
    EXPECT_FALSE(trusted_code::check(tree.data, tree.data / "../ailleurs/varnel-medical"));
}

// The `current` link of the updates: only a relative name under versions/
// leading to the doctor's own copy is handed over to.
TEST(TrustedCode, PlantedUpdateLinksAreRefused) {
    const auto running = update::parse_version("0.1.6");
    ASSERT_TRUE(running);
    struct Case {
        const char* name;
        std::function<void(Tree&)> plant;
        bool hands_over;
    };
    const Case cases[] = {
        {"relative link to our copy",
         [](Tree& t) { fs::create_symlink("versions/9.0.0", t.data / "updates/current"); }, true},
        {"absolute link to our copy",
         [](Tree& t) { fs::create_symlink(t.data / "updates/versions/9.0.0", t.data / "updates/current"); },
         false},
        {"link out of the folder",
         [](Tree& t) {
             fs::create_directories(t.outside / "9.0.0/bin");
             fs::copy_file(t.program, t.outside / "9.0.0/bin/varnel-medical");
             fs::create_symlink("../../ailleurs/9.0.0", t.data / "updates/current");
         },
         false},
        {"link climbing back in",
         [](Tree& t) { fs::create_symlink("versions/../versions/9.0.0", t.data / "updates/current"); },
         false},
        {"group-writable copy",
         [](Tree& t) {
             ::chmod((t.data / "updates/versions/9.0.0/bin").c_str(), 0770);
             fs::create_symlink("versions/9.0.0", t.data / "updates/current");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree fresh;
        c.plant(fresh);
        const auto target = update::launch_target(update::layout_for(fresh.data), *running, "/proc/self/exe");
        EXPECT_EQ(target.has_value(), c.hands_over);
    }
}

}  // namespace
}  // namespace varnel
