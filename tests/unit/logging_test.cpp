/*
 * Checks how a filter text becomes a minimum level for each target, and how install() puts such a
 * filter in force for current_filter(). A bare level applies to targets without a rule of their
 * own, and target=level applies to that target and those below it.
 */
#include "util/logging.hpp"

#include <gtest/gtest.h>

namespace varnel::logging {
namespace {

TEST(LogFilter, DefaultFilterShowsOurDebugAndOthersFromInfo) {
    const auto filter = parse_filter(default_filter_text);
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter->enabled("varnel_medical_lib::storage::db", Level::debug));
    EXPECT_FALSE(filter->enabled("varnel_medical_lib::storage::db", Level::trace));
    EXPECT_TRUE(filter->enabled("webkit", Level::info));
    EXPECT_FALSE(filter->enabled("webkit", Level::debug));
    // A target that merely starts with the same letters is not below it.
    EXPECT_FALSE(filter->enabled("varnel_medical_library", Level::debug));
}

// "varnel_medical_lib::stt::pump" matches both named rules. The longer one sets error, so warn is
// hidden although the shorter one allows debug.
TEST(LogFilter, LongestMatchingTargetWins) {
    const auto filter = parse_filter("warn,varnel_medical_lib=debug,varnel_medical_lib::stt=error");
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter->enabled("varnel_medical_lib::storage", Level::debug));
    EXPECT_FALSE(filter->enabled("varnel_medical_lib::stt::pump", Level::warn));
    EXPECT_FALSE(filter->enabled("other", Level::info));
    EXPECT_TRUE(filter->enabled("other", Level::warn));
}

TEST(LogFilter, UnparsableTextsAreRefused) {
    for (const char* text : {"", "varnel_medical_lib=loud", "=debug", "bruit!", " , "}) {
        EXPECT_FALSE(parse_filter(text)) << text;
    }
    // A level or a target may stand alone.
    EXPECT_TRUE(parse_filter("off"));
    EXPECT_TRUE(parse_filter("varnel_medical_lib"));
}

TEST(LogFilter, InstallFallsBackToTheDefaultOnAnUnparsableValue) {
    // An unreadable value still counts as a successful install.
    ASSERT_TRUE(install(std::string("varnel_medical_lib=loud")));
    EXPECT_TRUE(current_filter().enabled("varnel_medical_lib::app", Level::debug));
    EXPECT_FALSE(current_filter().enabled("other", Level::debug));

    ASSERT_TRUE(install(std::string("error")));
    EXPECT_FALSE(current_filter().enabled("varnel_medical_lib::app", Level::info));

    // The filter is shared state, so this also keeps "error" from outlasting the test.
    ASSERT_TRUE(install(std::nullopt));
    EXPECT_TRUE(current_filter().enabled("other", Level::info));
}

}  // namespace
}  // namespace varnel::logging
