/*
 * Checks the rules that code in the data folder must meet before it is run: who owns it, who may
 * write to it and where its links lead. Each table case builds a fresh folder that passes, plants
 * one change and compares the verdict, so a refusal can be traced to that change. One group of
 * tests checks a single path or a whole engine folder; the others go through the real callers,
 * which start the speech engine or choose an installed update. Several cases give files to another
 * user, which the system allows only to a privileged process.
 */
#include "util/trusted_code.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/speech_runtime.hpp"
#include "stt/sidecar_layout.hpp"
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

// A user id that owns none of the files the tests create, used to make a file belong to someone
// else.
constexpr uid_t nobody = 65534;

// A data folder holding one installed copy, private as the app makes it.
struct Tree {
    // The paths below are built from `home`, so it has to stay the first member.
    test_support::TempDir home;
    fs::path data = home / "VarnelMedical";
    fs::path outside = home / "ailleurs";
    fs::path program = data / "updates/versions/9.0.0/bin/varnel-medical";

    Tree() {
        fs::create_directories(program.parent_path());
        fs::create_directories(outside);
        support::write_file(program, "#!/bin/sh\nexit 0\n");
        ::chmod(program.c_str(), 0700);
        // New folders get their mode from the umask, which may leave them writable by the group.
        // The loop goes up from bin/ to the data folder itself and stops before `home`, so the
        // tree passes until a case changes it.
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
    // The interpreter's path is worked out from the tree given to it, because each case below
    // builds its own.
    const auto python = [](Tree& t) { return t.data / "sidecar/.venv/bin/python"; };
    const Case cases[] = {
        {"untouched copy", [](Tree&) {}, nullptr},
        {"group-writable folder",
         [](Tree& t) { ::chmod((t.data / "updates/versions").c_str(), 0770); },
         "modifiable par d'autres utilisateurs"},
        {"others-writable program", [](Tree& t) { ::chmod(t.program.c_str(), 0702); },
         "modifiable par d'autres utilisateurs"},
        {"data folder writable by others", [](Tree& t) { ::chmod(t.data.c_str(), 0777); },
         "modifiable par d'autres utilisateurs"},
        {"program of another user",
         [](Tree& t) { (void)::chown(t.program.c_str(), nobody, nobody); },
         "appartient à un autre utilisateur"},
        {"folder linked out of the data folder",
         [](Tree& t) {
             // The copy keeps its owner and modes when it is moved, so its place outside the data
             // folder is the only thing wrong.
             fs::rename(t.data / "updates/versions/9.0.0", t.outside / "9.0.0");
             fs::create_directory_symlink(t.outside / "9.0.0", t.data / "updates/versions/9.0.0");
         },
         "lien vers un dossier hors du dossier de données"},
        {"link inside the folder to a good copy",
         [](Tree& t) {
             // "real" is resolved beside the link, so the target stays under versions/ and the
             // link is accepted.
             fs::rename(t.data / "updates/versions/9.0.0", t.data / "updates/versions/real");
             fs::create_directory_symlink("real", t.data / "updates/versions/9.0.0");
         },
         nullptr},
        {"link inside the folder to a writable copy",
         [](Tree& t) {
             // The link is as good as in the case before; the check has to look at the modes of
             // the folder it leads to.
             fs::rename(t.data / "updates/versions/9.0.0", t.data / "updates/versions/real");
             ::chmod((t.data / "updates/versions/real").c_str(), 0777);
             fs::create_directory_symlink("real", t.data / "updates/versions/9.0.0");
         },
         "modifiable par d'autres utilisateurs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree fresh;
        // Runs after the constructor has set its modes, so the change it makes is the last word on
        // the tree.
        c.plant(fresh);
        auto checked = trusted_code::check(fresh.data, fresh.program);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked) << checked.error().full();
        } else {
            ASSERT_FALSE(checked);
            // The outermost message is the same for each refusal; the reason and the path are
            // found only in the full chain.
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
    // The owner is used as the group too. 0757 lets others write and 0775 the group, and each is
    // enough to refuse a file of root's. With 0755 the result depends on the owner alone.
    for (const auto& [name, owner, mode, accepted] :
         {Interpreter{"root's 0755", 0, 0755, true},
          Interpreter{"root's, others may write", 0, 0757, false},
          Interpreter{"root's, its group may write", 0, 0775, false},
          Interpreter{"another user's", nobody, 0755, false}}) {
        SCOPED_TRACE(name);
        Tree fresh;
        const fs::path system_python = fresh.outside / "python3.11";
        support::write_file(system_python, "#!/bin/sh\n");
        // Asserted because a file that kept its old owner would test something other than what the
        // row says.
        ASSERT_EQ(::chown(system_python.c_str(), owner, owner), 0);
        ::chmod(system_python.c_str(), mode);
        fs::create_directories(python(fresh).parent_path());
        fs::create_symlink(system_python, python(fresh));
        auto checked = trusted_code::check(fresh.data, python(fresh));
        EXPECT_EQ(checked.has_value(), accepted) << (checked ? "" : checked.error().full());
    }

    // An interpreter uv installed for this user (owned by them, writable by
    // nobody else) is accepted; not when a folder on its way is writable by
    // others, nor through a link others could have planted.
    {
        Tree fresh;
        const fs::path uv_python = fresh.outside / "uv/python/cpython-3.11/bin/python3.11";
        fs::create_directories(uv_python.parent_path());
        support::write_file(uv_python, "#!/bin/sh\n");
        ::chmod(uv_python.c_str(), 0755);
        fs::create_directories(python(fresh).parent_path());
        fs::create_symlink(uv_python, python(fresh));
        // Accepted first and refused after a single chmod on a parent folder, so that folder is
        // the cause. The file itself stays at 0755, which shows that the way to it is checked as
        // well.
        auto accepted = trusted_code::check(fresh.data, python(fresh));
        EXPECT_TRUE(accepted) << accepted.error().full();
        ::chmod((fresh.outside / "uv/python").c_str(), 0777);
        auto refused = trusted_code::check(fresh.data, python(fresh));
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().full(),
                    HasSubstr("uv/python : modifiable par d'autres utilisateurs"));
    }

    Tree tree;
    EXPECT_FALSE(trusted_code::check(tree.data, tree.outside / "varnel-medical"));
    // This path begins with the data folder's name, but its `..` leads out again, so comparing the
    // beginning of the text would not be enough.
    EXPECT_FALSE(trusted_code::check(tree.data, tree.data / "../ailleurs/varnel-medical"));
}

// Python reads far more of the engine's folder than the interpreter and the
// script: its site-packages, `.pth` files (which may run code) and
// `pyvenv.cfg`. All of it must be the doctor's own.
TEST(TrustedCode, TheEngineFolderIsCheckedWhole) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& engine, const fs::path& outside)> plant;
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {"as installed", [](const fs::path&, const fs::path&) {}, nullptr},
        {"a .pth file its group may write",
         [](const fs::path& engine, const fs::path&) {
             ::chmod((engine / ".venv/lib/python3.11/site-packages/extra.pth").c_str(), 0664);
         },
         "extra.pth : modifiable par d'autres utilisateurs"},
        {"pyvenv.cfg of another user",
         [](const fs::path& engine, const fs::path&) {
             (void)::chown((engine / ".venv/pyvenv.cfg").c_str(), nobody, nobody);
         },
         "pyvenv.cfg : appartient à un autre utilisateur"},
        {"a package folder others may write",
         [](const fs::path& engine, const fs::path&) {
             ::chmod((engine / ".venv/lib/python3.11/site-packages/whisper").c_str(), 0777);
         },
         "whisper : modifiable par d'autres utilisateurs"},
        {"a package linked out of the data folder",
         [](const fs::path& engine, const fs::path& outside) {
             // A link that leaves the data folder may lead to an ordinary file, as a venv's
             // interpreter does, but not to a whole folder. The message names the target and not
             // the link.
             fs::create_directory_symlink(outside,
                                          engine / ".venv/lib/python3.11/site-packages/planted");
         },
         "ailleurs : n'est pas un fichier ordinaire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree fresh;
        const fs::path engine = fresh.data / "sidecar";
        const fs::path packages = engine / ".venv/lib/python3.11/site-packages";
        fs::create_directories(packages / "whisper");
        support::write_file(engine / ".venv/pyvenv.cfg", "home = /usr/bin\n");
        support::write_file(packages / "extra.pth", "import os\n");
        support::write_file(packages / "whisper/__init__.py", "\n");
        support::write_file(engine / "main.py", "\n");
        // Sets private modes whatever the umask was. The iterator yields what is inside the folder
        // but not the folder itself, which therefore gets its own chmod after the loop.
        for (const auto& entry : fs::recursive_directory_iterator(engine)) {
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
        }
        ::chmod(engine.c_str(), 0700);
        // Has to come after the loop above, which would otherwise reset the mode that a case has
        // just loosened.
        c.plant(engine, fresh.outside);
        auto checked = trusted_code::check_tree(fresh.data, engine);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked) << checked.error().full();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().outermost(), "code refusé");
            EXPECT_THAT(checked.error().full(), HasSubstr(c.refusal));
        }
    }
}

// The interpreter that runs is the one that was checked: replacing the file
// after the check (and before the start) changes nothing.
TEST(TrustedCode, AnInterpreterSwappedAfterItsCheckDoesNotRun) {
    Tree tree;
    const fs::path python = stt::sidecar_layout::python(tree.data);
    const fs::path script = stt::sidecar_layout::entry_script(tree.data);
    fs::create_directories(python.parent_path());
    // A real copy instead of a link, so that the file can be replaced inside the data folder.
    // canonical finds the binary behind /usr/bin/python3, which must exist on the machine.
    fs::copy_file(fs::canonical("/usr/bin/python3"), python);
    ::chmod(python.c_str(), 0755);
    const fs::path ran = tree.data / "sidecar/ran";
    const fs::path swapped = tree.home / "swapped";
    // The script leaves a file named `ran` in its own folder, while the replacement creates
    // `swapped`, so the file that appears tells which one was started.
    support::write_file(
        script, "import pathlib\npathlib.Path(__file__).with_name('ran').write_text('python')\n");
    // Stops below the data folder, which the Tree constructor has already made private.
    for (fs::path dir = python.parent_path(); dir != tree.data; dir = dir.parent_path()) {
        ::chmod(dir.c_str(), 0700);
    }

    auto checked = commands::check_speech_engine(tree.data);
    ASSERT_TRUE(checked) << checked.error().full();
    // Removing the file first puts a new one under the old name. Writing over it would change the
    // contents of the checked file itself, which is a different situation.
    fs::remove(python);
    support::write_file(python, "#!/bin/sh\ntouch '" + swapped.string() + "'\n");
    ::chmod(python.c_str(), 0755);

    auto engine = commands::start_checked_engine(*checked, std::chrono::seconds(5));
    ASSERT_TRUE(engine) << engine.error().full();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The engine is another process, so its result has to be polled for. Either file ends the wait
    // at once, and the deadline keeps a start that produces neither from hanging the test.
    while (!fs::exists(ran) && !fs::exists(swapped) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::exists(ran)) << "the checked interpreter did not run the script";
    EXPECT_FALSE(fs::exists(swapped)) << "the file put in its place ran";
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
         [](Tree& t) {
             // Leads to the same good copy as the first case; it is refused for its absolute form
             // alone.
             fs::create_symlink(t.data / "updates/versions/9.0.0", t.data / "updates/current");
         },
         false},
        {"link out of the folder",
         [](Tree& t) {
             fs::create_directories(t.outside / "9.0.0/bin");
             fs::copy_file(t.program, t.outside / "9.0.0/bin/varnel-medical");
             // Resolved from updates/, the first `..` gives the data folder and the second gives
             // `home`, so the link ends at the copy made under ailleurs/.
             fs::create_symlink("../../ailleurs/9.0.0", t.data / "updates/current");
         },
         false},
        {"link climbing back in",
         [](Tree& t) {
             // Resolves to the good copy, but its text contains `..`. The link's wording has to be
             // right, not only the place where it ends.
             fs::create_symlink("versions/../versions/9.0.0", t.data / "updates/current");
         },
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
        // 9.0.0 is newer than the running 0.1.6 in each case, and the running file is the test
        // program and not the installed copy. The version rule would therefore hand over, and only
        // the link or the modes can prevent it.
        const auto target =
            update::launch_target(update::layout_for(fresh.data), *running, "/proc/self/exe");
        EXPECT_EQ(target.has_value(), c.hands_over);
    }
}

}  // namespace
}  // namespace varnel
