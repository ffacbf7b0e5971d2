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
    EXPECT_EQ(to_hex(std::string("\x00\xab\x10\xff", 4)), "00ab10ff");
}

}  // namespace
}  // namespace varnel::text
