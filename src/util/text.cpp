/*
 * Trims, checks, repairs and quotes UTF-8 text, and writes bytes as hexadecimal. Two decoders
 * share the work: `decode_at` is lenient and yields a code point for trimming and quoting, while
 * `strict_sequence_at` only judges form, for `is_valid_utf8` and `to_valid_utf8`. Both report a
 * length of at least one byte, which is what makes the loops over them advance and end.
 */
#include "util/text.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace varnel::text {
namespace {

// The zero-width space U+200B is not in the set, so trimming keeps it.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one UTF-8 sequence at `pos`; invalid bytes decode as themselves so
// they are never mistaken for white space.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    char32_t value = lead;
    if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        value = lead & 0x07u;
    }
    // A sequence cut off by the end of the text yields its lead byte alone, so nothing is read
    // past the end.
    if (length == 1 || pos + length > text.size()) return {lead, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0u) != 0x80u) return {lead, 1};
        // Each continuation byte adds six bits: E2 80 83 gives 0x2, then 0x80, then 0x2003, the em
        // space.
        value = (value << 6) | (next & 0x3Fu);
    }
    return {value, length};
}

// Length of the white-space sequence ending at `end`, or 0.
std::size_t white_space_ending_at(std::string_view text, std::size_t end) {
    std::size_t start = end;
    // Walks back over continuation bytes to the lead byte, four bytes at most since no UTF-8
    // sequence is longer. If none is found, `start` stays at `end` and the answer is 0.
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const auto byte = static_cast<unsigned char>(text[end - back]);
        if ((byte & 0xC0u) != 0x80u) {
            start = end - back;
            break;
        }
    }
    if (start == end) return 0;
    const auto decoded = decode_at(text, start);
    // The sequence must stop exactly at `end`. In C2 A0 A0, decoding from C2 covers two of the
    // three bytes, so the last A0 is not taken for part of a no-break space.
    if (start + decoded.length != end || !is_unicode_white_space(decoded.code_point)) return 0;
    return decoded.length;
}

struct Utf8Sequence {
    bool well_formed;
    std::size_t length;  // of the sequence, or of the maximal ill-formed subpart
};

// Reads one UTF-8 sequence at `pos` strictly.
Utf8Sequence strict_sequence_at(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {true, 1};
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {false, 1};
    }
    std::size_t taken = 1;
    while (taken < length && pos + taken < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[pos + taken]);
        // The narrowed bounds apply to the second byte only; later ones take the full 80 to BF. ED
        // A0 80 stops at once with `taken` 1, while E2 82 41 stops with 2 and leaves 41 to be read
        // as a new sequence.
        if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
        ++taken;
    }
    // Input that ends too early also lands here, with `taken` short of `length`.
    return {taken == length, taken};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto sequence = strict_sequence_at(bytes, pos);
        if (!sequence.well_formed) return false;
        pos += sequence.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
    std::string out;
    // Only a starting size: a single bad byte becomes the three bytes of U+FFFD, so the result can
    // be longer than the input.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto sequence = strict_sequence_at(bytes, pos);
        if (sequence.well_formed) {
            out.append(bytes.substr(pos, sequence.length));
        } else {
            out += replacement_character;
        }
        pos += sequence.length;
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = decode_at(text, pos);
        if (!is_unicode_white_space(decoded.code_point)) break;
        pos += decoded.length;
    }
    return text.substr(pos);
}

std::string_view trim(std::string_view text) {
    // Trimming the start first means that text made only of white space is already empty here, and
    // the loop below does not run.
    text = trim_start(text);
    std::size_t end = text.size();
    while (end > 0) {
        const auto length = white_space_ending_at(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(0, end);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_at(text, pos);
        const char32_t c = decoded.code_point;
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            // Copies the original bytes rather than encoding the code point again, so invalid
            // bytes go through unchanged.
            out.append(text.substr(pos, decoded.length));
        }
        pos += decoded.length;
    }
    out += '"';
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr std::array<char, 16> digits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Made unsigned before the shift: where `char` is signed, 0xE9 would be negative and index
        // outside the table. As 233 it gives digits 14 and 9, "e9".
        const auto value = static_cast<unsigned char>(byte);
        out += digits[value >> 4];
        out += digits[value & 0x0F];
    }
    return out;
}

}  // namespace varnel::text
