/*
 * Checks the text helpers: trimming, quoting for display, hex output and UTF-8 checking and
 * repair. Bad bytes are part of the input on purpose, since trim() must pass them through and only
 * to_valid_utf8() replaces them.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace varnel::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceButNotOtherCharacters) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"  Toux  ", "Toux"},
        {"\n\t{\"a\":1}\r\n", "{\"a\":1}"},
        {"\u00a0\u2003texte\u3000\u2029", "texte"},  // no-break, em and ideographic spaces
        {"", ""},
        {" \n ", ""},
        {"é", "é"},
        {"\u200bzéro\u200b", "\u200bzéro\u200b"},  // zero-width space is not white space
        {"\xff ", "\xff"},                         // invalid UTF-8 is kept
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(quoted("/home/dr/VarnelMédical/varnel.db"), "\"/home/dr/VarnelMédical/varnel.db\"");
    EXPECT_EQ(quoted("a\"b\\c\nd\x1b"), "\"a\\\"b\\\\c\\nd\\u{1b}\"");
}

TEST(Hex, IsLowercaseAndKeepsByteOrder) {
    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    EXPECT_EQ(to_hex(std::string("\x00\xab\x10\xff", 4)), "00ab10ff");
}

}  // namespace
}  // namespace varnel::text

namespace varnel::text {
namespace {

TEST(Utf8, StrictCheckAndLossyRepair) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string repaired;
    };
    // The literal "a\xff" "b" is split because b is a hex digit and would join the escape. A cut
    // but well-begun sequence gets one replacement, while bytes that can't begin or continue a
    // character get one each.
    const Case cases[] = {
        {"/home/médecin/varnel.db", true, "/home/médecin/varnel.db"},
        {"a\xff" "b", false, "a\uFFFDb"},
        {"\xC0\xAF", false, "\uFFFD\uFFFD"},            // overlong slash
        {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xE2\x82", false, "\uFFFD"},                  // truncated euro sign: one replacement
        {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << c.bytes;
    }
}

}  // namespace
}  // namespace varnel::text
