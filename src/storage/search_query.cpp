#include "storage/search_query.hpp"

#include <cstdint>

namespace varnel::storage::search_query {
namespace {

// The full-text tokenizer folds accents and case but not the ligature: "œ"
// stays one letter. Each "oe" of a word is therefore looked for both ways;
// beyond this many in one word only the typed spelling is.
constexpr std::size_t max_ligature_spots = 3;
constexpr std::string_view ligature = "\xC5\x93";        // œ
constexpr std::string_view ligature_upper = "\xC5\x92";  // Œ

// A NUL separates words too: the full-text parser would end the query there
// and refuse the quoted string it cuts.
bool is_space(unsigned char byte) {
    return byte == '\0' || byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' ||
           byte == '\f' || byte == '\v';
}

// Decodes the code point starting at `at`; `length` receives its byte count.
// Malformed bytes count as one code point each (U+FFFD).
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[at]);
    int extra = 0;
    char32_t point = 0;
    if (byte < 0x80) {
        length = 1;
        return byte;
    }
    if ((byte & 0xE0) == 0xC0) {
        extra = 1;
        point = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        extra = 2;
        point = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        extra = 3;
        point = byte & 0x07;
    } else {
        length = 1;
        return 0xFFFD;
    }
    if (at + static_cast<std::size_t>(extra) >= text.size()) {
        length = 1;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        point = (point << 6) | (next & 0x3F);
    }
    length = static_cast<std::size_t>(extra) + 1;
    return point;
}

// Whether the tokenizer would keep this code point in a word: ASCII letters
// and digits, and outside ASCII everything but the punctuation, symbols and
// spaces a French text commonly holds (« » – — … ’ · ° € and the like). A
// symbol wrongly kept only makes its word match nothing, as it would in text.
bool is_word_character(char32_t point) {
    if (point < 0x80) {
        return (point >= '0' && point <= '9') || (point >= 'a' && point <= 'z') ||
               (point >= 'A' && point <= 'Z');
    }
    if (point >= 0xA0 && point <= 0xBF) return false;      // Latin-1 punctuation and signs
    if (point == 0xD7 || point == 0xF7) return false;      // × ÷
    if (point >= 0x2000 && point <= 0x2BFF) return false;  // punctuation, currency, arrows, math
    if (point >= 0x3000 && point <= 0x303F) return false;  // CJK punctuation
    if (point == 0xFFFD) return false;
    return true;
}

bool has_word_character(std::string_view word) {
    for (std::size_t at = 0; at < word.size();) {
        std::size_t length = 1;
        if (is_word_character(decode(word, at, length))) return true;
        at += length;
    }
    return false;
}

// Built into a new string rather than replaced in place: g++ 12 sees in the
// in-place form a copy that may overlap itself and warns (-Wrestrict) in
// optimised builds.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        replaced.append(text.substr(start, at - start));
        replaced.append(to);
        start = at + from.size();
    }
    replaced.append(text.substr(start));
    return replaced;
}

// The word as an FTS5 string followed by the prefix star; a quote inside the
// string is doubled, which is the whole of FTS5's string escaping.
std::string prefix_string(std::string_view word) {
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"*";
}

// The word's spellings: every choice of "oe" or "œ" at each "oe" of it.
std::vector<std::string> spellings(const std::string& word) {
    std::vector<std::size_t> spots;
    for (std::size_t at = 0; at + 1 < word.size(); ++at) {
        const char o = word[at];
        const char e = word[at + 1];
        if ((o == 'o' || o == 'O') && (e == 'e' || e == 'E')) spots.push_back(at);
    }
    if (spots.empty() || spots.size() > max_ligature_spots) return {word};

    std::vector<std::string> all;
    const std::uint32_t choices = 1U << spots.size();
    for (std::uint32_t mask = 0; mask < choices; ++mask) {
        std::string spelling;
        std::size_t from = 0;
        for (std::size_t i = 0; i < spots.size(); ++i) {
            spelling.append(word, from, spots[i] - from);
            spelling += (mask & (1U << i)) ? std::string(ligature) : word.substr(spots[i], 2);
            from = spots[i] + 2;
        }
        spelling.append(word, from);
        all.push_back(std::move(spelling));
    }
    return all;
}

// One word as an expression: its one spelling, or its spellings in parentheses.
std::string word_expression(const std::string& word) {
    const auto all = spellings(word);
    if (all.size() == 1) return prefix_string(all.front());
    std::string expression = "(";
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) expression += " OR ";
        expression += prefix_string(all[i]);
    }
    return expression + ")";
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string expression;
    for (const auto& word : words) {
        if (!expression.empty()) expression += separator;
        expression += word_expression(word);
    }
    return expression;
}

}  // namespace

std::vector<std::string> words(std::string_view typed) {
    std::vector<std::string> kept;
    std::size_t at = 0;
    while (at < typed.size()) {
        while (at < typed.size() && is_space(static_cast<unsigned char>(typed[at]))) ++at;
        std::size_t end = at;
        while (end < typed.size() && !is_space(static_cast<unsigned char>(typed[end]))) ++end;
        if (end > at) {
            auto word = std::string(typed.substr(at, end - at));
            word = replace_all(replace_all(word, ligature, "oe"), ligature_upper, "OE");
            if (has_word_character(word)) kept.push_back(std::move(word));
        }
        at = end;
    }
    return kept;
}

std::string all_words(std::string_view typed) {
    return joined(words(typed), " AND ");
}

std::string any_word_in_report(std::string_view typed) {
    const auto kept = words(typed);
    if (kept.empty()) return {};
    return "report : (" + joined(kept, " OR ") + ")";
}

}  // namespace varnel::storage::search_query
