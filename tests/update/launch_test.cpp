#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "update/update_support.hpp"

// The real program at start: it hands over to a newer copy installed for
// the user, with the same arguments, before it opens any display.
namespace varnel::update {
namespace {

namespace fs = std::filesystem;
namespace support = test_support::update;

struct LaunchCase {
    const char* installed;
    const char* environment;  // extra variables for the program
    bool hands_over;
};

void PrintTo(const LaunchCase& c, std::ostream* out) {
    *out << "installed " << c.installed << (*c.environment != '\0' ? " with " : "")
         << c.environment;
}

class Launch : public testing::TestWithParam<LaunchCase> {};

TEST_P(Launch, HandsOverOnlyToANewerInstalledCopy) {
    const auto& [installed, environment, hands_over] = GetParam();
    test_support::TempDir xdg;
    const fs::path updates = xdg.path / "VarnelMedical/updates";
    const fs::path program = updates / "versions" / installed / "bin/varnel-medical";
    fs::create_directories(program.parent_path());
    // Records how it was started.
    support::write_file(program,
                        "#!/bin/sh\nprintf '%s\\n' \"launched=$VARNEL_UPDATE_LAUNCHED\" \"$@\" "
                        "> \"$XDG_DATA_HOME/started\"\n");
    ::chmod(program.c_str(), 0755);
    fs::create_symlink(fs::path("versions") / installed, updates / "current");

    // No display: when the program keeps running itself it stops at once.
    const int status =
        support::shell("env -i PATH=/usr/bin:/bin HOME='" + xdg.path.string() +
                       "' XDG_DATA_HOME='" + xdg.path.string() + "' " + environment +
                       " '" VARNEL_PROGRAM_PATH "' --first 'second arg' >/dev/null 2>&1");
    if (hands_over) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(support::read_file(xdg.path / "started"), "launched=1\n--first\nsecond arg\n");
    } else {
        EXPECT_NE(status, 0) << "the program itself ends without a display";
        EXPECT_FALSE(fs::exists(xdg.path / "started"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Launch,
                         testing::Values(LaunchCase{"9.0.0", "", true},
                                         LaunchCase{VARNEL_VERSION, "", false},
                                         LaunchCase{"0.0.1", "", false},
                                         // Started by an older copy already: never again.
                                         LaunchCase{"9.0.0", "VARNEL_UPDATE_LAUNCHED=1", false}));

}  // namespace
}  // namespace varnel::update
