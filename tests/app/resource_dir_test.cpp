/*
 * Checks how the resource folder is found from the path of the executable. For
 * `usr/bin/varnel-medical` the search looks at `usr/share/varnel-medical` and at
 * `usr/bin/resources`, and the share folder wins when both exist. Each layout is built from empty
 * folders under a temporary root, then compared with what resource_dir_for() returns or with the
 * error it gives.
 */
#include "app/resource_dir.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace varnel::app {
namespace {

namespace fs = std::filesystem;

TEST(ResourceDir, FoundBesideTheExecutable) {
    struct Case {
        const char* layout;
        std::vector<std::string> folders;  // created under the root
        std::string executable;            // relative to the root
        std::string expected;              // relative to the root; empty: none found
    };
    const Case cases[] = {
        {"installed",
         {"usr/bin", "usr/share/varnel-medical"},
         "usr/bin/varnel-medical",
         "usr/share/varnel-medical"},
        {"build tree", {"build/src/resources"}, "build/src/varnel-medical", "build/src/resources"},
        {"installed wins over a stray build copy",
         {"opt/bin/resources", "opt/share/varnel-medical"},
         "opt/bin/varnel-medical",
         "opt/share/varnel-medical"},
        {"unpacked archive",
         {"updates/versions/0.1.7/bin", "updates/versions/0.1.7/share/varnel-medical"},
         "updates/versions/0.1.7/bin/varnel-medical",
         "updates/versions/0.1.7/share/varnel-medical"},
        {"neither", {"usr/bin", "usr/share/other"}, "usr/bin/varnel-medical", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // A new root for each layout, so that folders made for one case cannot satisfy the search
        // of the next.
        test_support::TempDir root;
        for (const auto& folder : c.folders) fs::create_directories(root.path / folder);

        // The executable itself is not created: the answer depends on its path and on the folders
        // around it.
        const auto found = resource_dir_for(root.path / c.executable);

        if (c.expected.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().outermost(), "dossier des ressources introuvable");
            // The cause names where it looked, for support.
            EXPECT_NE(found.error().full().find((root.path / "usr/share/varnel-medical").string()),
                      std::string::npos)
                << found.error().full();
            EXPECT_NE(found.error().full().find((root.path / "usr/bin/resources").string()),
                      std::string::npos)
                << found.error().full();
        } else {
            ASSERT_TRUE(found) << found.error().full();
            EXPECT_EQ(*found, root.path / c.expected);
        }
    }
}

// The name matches but the entry is a regular file, and no `usr/bin/resources` exists to fall back
// on, so the search must end in an error.
TEST(ResourceDir, AFileIsNotAResourceFolder) {
    test_support::TempDir root;
    fs::create_directories(root.path / "usr/bin");
    fs::create_directories(root.path / "usr/share");
    std::ofstream(root.path / "usr/share/varnel-medical") << "not a folder";
    EXPECT_FALSE(resource_dir_for(root.path / "usr/bin/varnel-medical"));
}

TEST(ResourceDir, RelativeExecutablePathIsRefused) {
    // A relative path gets the same outer message as a search that found nothing.
    const auto found = resource_dir_for("bin/varnel-medical");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().outermost(), "dossier des ressources introuvable");
}

}  // namespace
}  // namespace varnel::app
