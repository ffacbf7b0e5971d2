/*
 * Checks how the data folder is chosen from the two base folders passed in as values, so the tests
 * do not depend on the environment they run in.
 */
#include "app/data_dir.hpp"

#include <gtest/gtest.h>

namespace varnel::app {
namespace {

TEST(DataDir, FollowsXdgDataHomeThenHome) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    // An empty or relative XDG value counts as unset and falls back to home, while an absolute one
    // wins and needs no home at all.
    const Case cases[] = {
        {std::nullopt, "/home/dr", "/home/dr/.local/share/VarnelMedical"},
        {"/data/xdg", "/home/dr", "/data/xdg/VarnelMedical"},
        {"", "/home/dr", "/home/dr/.local/share/VarnelMedical"},
        {"relative/xdg", "/home/dr", "/home/dr/.local/share/VarnelMedical"},
        {"/data/xdg", std::nullopt, "/data/xdg/VarnelMedical"},
    };
    for (const auto& c : cases) {
        const auto dir = data_dir(c.xdg, c.home);
        ASSERT_TRUE(dir) << c.expected;
        EXPECT_EQ(dir->string(), c.expected);
    }
}

TEST(DataDir, WithoutHomeThereIsNoDataDirectory) {
    // An empty home is treated like a missing one, otherwise the result would be a path starting
    // at the root.
    for (const auto& home : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const auto dir = data_dir(std::nullopt, home);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().outermost(), "impossible de déterminer le répertoire de données");
    }
}

}  // namespace
}  // namespace varnel::app
