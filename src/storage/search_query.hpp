#pragma once

#include <string>
#include <string_view>
#include <vector>

// Turns what the doctor typed in the history's search field into full-text
// queries of the two search indexes: `consultation_search` (words, found by
// their start) and `consultation_search_trigram` (any three letters or more,
// found anywhere). The typed text never becomes query syntax: each word is a
// quoted string, so quotes, stars, colons, parentheses and operators are only
// characters to look for.
namespace varnel::storage::search_query {

// The typed words that can match something: split on white space, words
// without a letter or digit (a lone "%" or "«") dropped, "œ" written "oe".
[[nodiscard]] std::vector<std::string> words(std::string_view typed);

// What a consultation must hold to be found: every typed word. A word that is
// one run of at least three letters or digits ("bète", "2403", or "asthme*"
// whose star is not a letter) is found anywhere in a word, through the
// trigram index ("bète" finds "diabète"). Other words (one or two letters,
// or runs joined by punctuation such as "MR-24" or "d'asthme") are found as
// the start of words, in order, through the word index. Either expression is
// empty when no word goes to its index.
struct Expressions {
    std::string words;
    std::string trigrams;

    [[nodiscard]] bool empty() const { return words.empty() && trigrams.empty(); }
};
[[nodiscard]] Expressions expressions(std::string_view typed);

// Lowercase, without accents, ligatures spelled out ("Œdème" gives
// "oedeme"), as both indexes compare text.
[[nodiscard]] std::string fold(std::string_view text);

// One typed word as the excerpt looks for it: its runs of letters and
// digits, folded, and whether it is found anywhere in a word (one run of at
// least three) or as the start of consecutive words.
struct Piece {
    std::vector<std::string> runs;
    bool anywhere = false;
};
[[nodiscard]] std::vector<Piece> pieces(std::string_view typed);

// The runs of letters and digits of `text`, as views into it: the words the
// word index reads.
[[nodiscard]] std::vector<std::string_view> word_runs(std::string_view text);

}  // namespace varnel::storage::search_query
