#pragma once

#include <string>
#include <string_view>
#include <vector>

// Turns what the doctor typed in the history's search field into full-text
// queries of the `consultation_search` index. The typed text never becomes
// query syntax: each word is a quoted string, so quotes, stars, colons,
// parentheses and operators are only characters to look for.
namespace varnel::storage::search_query {

// The typed words that can match something: split on white space, words
// without a letter or digit (a lone "%" or "«") dropped, "œ" written "oe".
[[nodiscard]] std::vector<std::string> words(std::string_view typed);

// Consultations having every word, each as the start of a word of the
// patient reference, the reason or the report ("diab" finds "diabète").
// Empty when no word can match.
[[nodiscard]] std::string all_words(std::string_view typed);

// Reports having any of the words, to choose the excerpt shown under a row.
// Empty when no word can match.
[[nodiscard]] std::string any_word_in_report(std::string_view typed);

}  // namespace varnel::storage::search_query
