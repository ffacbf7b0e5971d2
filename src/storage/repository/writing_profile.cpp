/*
 * Validates, stores and reads the single writing profile, and lays out its signature. The table
 * holds one row, keyed `singleton = 1`, which `set` replaces field by field after `check` has
 * accepted the whole profile. `get` reads it back without checking it again, and `signature_block`
 * works on the struct alone, without the database.
 */
#include "storage/repository/writing_profile.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace varnel::storage::repository::writing_profile {
namespace {

// Bytes that start a code point: every one but UTF-8's continuation bytes.
std::size_t code_points(std::string_view text) {
    // "é" is the bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so it makes
    // one code point.
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Result<void> check(const WritingProfile& profile) {
    if (code_points(profile.preferences) > max_preferences_code_points) {
        return fail(std::string(preferences_too_long));
    }
    const auto& rpps = profile.signature_rpps;
    // An empty number is allowed, since the field is optional. Digits are compared as ASCII, so a
    // number typed with spaces between its groups is refused.
    if (!rpps.empty() && (rpps.size() != 11 || !std::ranges::all_of(rpps, [](char c) {
                              return c >= '0' && c <= '9';
                          }))) {
        return fail(std::string(bad_rpps));
    }
    return {};
}

Result<WritingProfile> get(const Connection& connection) {
    // The column order must match `fields` below, which is filled by position.
    auto statement = query(connection, R"sql(SELECT preferences, signature_name, signature_title,
             signature_rpps, signature_address, signature_phone
         FROM writing_profile WHERE singleton = 1)sql");
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return WritingProfile{};
    WritingProfile profile;
    std::string* fields[] = {&profile.preferences,       &profile.signature_name,
                             &profile.signature_title,   &profile.signature_rpps,
                             &profile.signature_address, &profile.signature_phone};
    for (int column = 0; column < 6; ++column) {
        auto value = statement->text(column);
        // `set` writes text in all six columns, so a value that cannot be read as text is reported
        // rather than shown as an empty field.
        if (!value) return fail("profil de rédaction enregistré illisible");
        *fields[column] = std::move(*value);
    }
    return profile;
}

Result<void> set(const Connection& connection, const WritingProfile& profile) {
    if (auto checked = check(profile); !checked) return checked;
    return execute(connection, R"sql(INSERT INTO writing_profile
         (singleton, preferences, signature_name, signature_title, signature_rpps,
          signature_address, signature_phone)
         VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)
         ON CONFLICT (singleton) DO UPDATE SET preferences = excluded.preferences,
             signature_name = excluded.signature_name, signature_title = excluded.signature_title,
             signature_rpps = excluded.signature_rpps,
             signature_address = excluded.signature_address,
             signature_phone = excluded.signature_phone)sql",
                   profile.preferences, profile.signature_name, profile.signature_title,
                   profile.signature_rpps, profile.signature_address, profile.signature_phone);
}

std::string signature_block(const WritingProfile& profile) {
    std::string block;
    // The line break goes before a line, and only once the block has text, so skipped fields leave
    // no blank lines. A name "A", a blank title and the number 12345678901 give "A", then "RPPS :
    // 12345678901".
    const auto add = [&block](std::string_view label, std::string_view value) {
        const auto trimmed = text::trim(value);
        if (trimmed.empty()) return;
        if (!block.empty()) block += '\n';
        block += label;
        block += trimmed;
    };
    add("", profile.signature_name);
    add("", profile.signature_title);
    add("RPPS : ", profile.signature_rpps);
    add("", profile.signature_address);
    add("Tél. : ", profile.signature_phone);
    return block;
}

}  // namespace varnel::storage::repository::writing_profile
