#include "storage/search_query.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace varnel::storage::search_query {
namespace {

// The full-text tokenizer folds accents and case but not the ligature: "œ"
// stays one letter. Each "oe" of a word is therefore looked for both ways;
// beyond this many in one word only the typed spelling is.
constexpr std::size_t max_ligature_spots = 3;
constexpr std::string_view ligature = "\xC5\x93";        // œ
constexpr std::string_view ligature_upper = "\xC5\x92";  // Œ
// A typed word of at least this many letters is found anywhere in a word.
constexpr std::size_t min_anywhere_length = 3;
constexpr std::size_t max_trigrams_per_word = 3;
constexpr std::size_t max_trigrams_per_query = 12;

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

// The word's runs of word characters, in order.
std::vector<std::string_view> runs(std::string_view word) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < word.size()) {
        std::size_t length = 1;
        if (!is_word_character(decode(word, at, length))) {
            at += length;
            continue;
        }
        const std::size_t start = at;
        while (at < word.size()) {
            if (!is_word_character(decode(word, at, length))) break;
            at += length;
        }
        found.push_back(word.substr(start, at - start));
    }
    return found;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        std::size_t length = 1;
        decode(text, at, length);
        at += length;
    }
    return count;
}

// The one run of word characters of a typed word that is looked for
// anywhere in the text; nothing when the word is matched by its start.
std::optional<std::string_view> anywhere_run(std::string_view word) {
    const auto found = runs(word);
    if (found.size() != 1 || code_points(found.front()) < min_anywhere_length) return std::nullopt;
    return found.front();
}

// One spelling of a run as an expression of the trigram index: `wanted` of
// its three-letter pieces, spread from its start to its end (the index keeps
// no positions, so the rows it gives are checked against their text anyway).
// A string of word characters holds no quote to escape.
std::string trigram_expression(std::string_view run, std::size_t wanted) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < run.size();) {
        starts.push_back(at);
        std::size_t length = 1;
        decode(run, at, length);
        at += length;
    }
    starts.push_back(run.size());
    const std::size_t count = starts.size() - 3;
    std::vector<std::size_t> picked;
    if (count <= wanted) {
        for (std::size_t i = 0; i < count; ++i) picked.push_back(i);
    } else if (wanted == 1) {
        picked = {count / 2};
    } else if (wanted == 2) {
        picked = {0, count - 1};
    } else {
        picked = {0, count / 2, count - 1};
    }
    std::string expression;
    for (const std::size_t i : picked) {
        if (!expression.empty()) expression += " AND ";
        expression += '"';
        expression.append(run.substr(starts[i], starts[i + 3] - starts[i]));
        expression += '"';
    }
    return expression;
}

// The run as an expression of the trigram index: any of its spellings. A
// spelling shorter than three letters ("OEoe" written "œœ") has no trigram:
// it is left out (the typed spelling, three letters at least, stays).
std::string substring_expression(std::string_view run, std::size_t wanted) {
    auto all = spellings(std::string(run));
    std::erase_if(all, [](const std::string& spelling) {
        return code_points(spelling) < min_anywhere_length;
    });
    if (all.size() == 1) return trigram_expression(all.front(), wanted);
    std::string expression = "(";
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) expression += " OR ";
        expression += '(';
        expression.append(trigram_expression(all[i], wanted));
        expression += ')';
    }
    return expression + ")";
}

void append_code_point(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// Lowercase letters without their accents for U+00C0 to U+017F, in order;
// '-' where the letter stays as it is (the ligatures are spelled out apart).
constexpr std::string_view latin_base =
    "aaaaaa-ceeeeiiii-nooooo--uuuuy--"   // U+00C0 to U+00DF
    "aaaaaa-ceeeeiiii-nooooo--uuuuy-y"   // U+00E0 to U+00FF
    "aaaaaaccccccccdd--eeeeeeeeeegggg"   // U+0100 to U+011F
    "gggghh--iiiiiiiii---jjkk-llllll-"   // U+0120 to U+013F
    "---nnnnnn---oooooo--rrrrrrssssss"   // U+0140 to U+015F
    "sstttt--uuuuuuuuuuuuwwyyyzzzzzz-";  // U+0160 to U+017F
static_assert(latin_base.size() == 0x180 - 0xC0);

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

Expressions expressions(std::string_view typed) {
    const auto kept = words(typed);
    const auto anywhere_count = static_cast<std::size_t>(std::ranges::count_if(
        kept, [](const std::string& word) { return anywhere_run(word).has_value(); }));
    // Each three-letter piece a search asks for costs it a pass over the
    // rows holding it, which for common ones is most of the history: a long
    // query shares a fixed number of them between its words, at least one
    // each, and the text decides the rest.
    const std::size_t per_word =
        anywhere_count == 0 ? max_trigrams_per_word
                            : std::clamp<std::size_t>(max_trigrams_per_query / anywhere_count, 1,
                                                      max_trigrams_per_word);
    Expressions built;
    for (const auto& word : kept) {
        if (const auto run = anywhere_run(word)) {
            if (!built.trigrams.empty()) built.trigrams += " AND ";
            built.trigrams += substring_expression(*run, per_word);
        } else {
            if (!built.words.empty()) built.words += " AND ";
            built.words += word_expression(word);
        }
    }
    return built;
}

std::string fold(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        const char32_t point = decode(text, at, length);
        if (point < 0x80) {
            folded += static_cast<char>(point >= 'A' && point <= 'Z' ? point + ('a' - 'A') : point);
        } else if (point == 0xC6 || point == 0xE6) {
            folded += "ae";
        } else if (point == 0x152 || point == 0x153) {
            folded += "oe";
        } else if (point == 0xDF) {
            folded += "ss";
        } else if (point >= 0xC0 && point <= 0x17F && latin_base[point - 0xC0] != '-') {
            folded += latin_base[point - 0xC0];
        } else if (point == 0xFFFD) {
            folded.append(text.substr(at, length));
        } else {
            append_code_point(folded, point);
        }
        at += length;
    }
    return folded;
}

std::vector<Piece> pieces(std::string_view typed) {
    std::vector<Piece> all;
    for (const auto& word : words(typed)) {
        Piece piece;
        piece.anywhere = anywhere_run(word).has_value();
        for (const auto run : runs(word)) piece.runs.push_back(fold(run));
        all.push_back(std::move(piece));
    }
    return all;
}

std::vector<std::string_view> word_runs(std::string_view text) {
    return runs(text);
}

}  // namespace varnel::storage::search_query
