/*
 * Checks that new ids are random-style version 4 values and that parsing accepts the usual
 * spellings but always compares and prints as one form.
 */
#include "util/uuid.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Uuid, NewIdsAreVersion4LowercaseAndDistinct) {
    // The fixed 4 is the version digit, and [89ab] is the digit whose top two bits are 10, the
    // variant.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto text = Uuid::new_v4().to_string();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    // A set drops repeats, so 200 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesHyphenatedAndSimpleFormsInEitherCase) {
    const auto lower = Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->to_string(), "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    EXPECT_EQ(Uuid::parse("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"), lower);
    EXPECT_EQ(Uuid::parse("6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"), lower);
}

TEST(Uuid, RefusesMalformedText) {
    // One digit short, a plus for a hyphen, a letter beyond f, and braces are each refused.
    for (const char* text : {"", "not-a-uuid", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", "6f1c2a3b+4d5e-4f60-8a7b-9c0d1e2f3a4b",
                             "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g", "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}"}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

}  // namespace
}  // namespace varnel
