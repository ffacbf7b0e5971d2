#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"
#include "util/error.hpp"

// The doctor's writing profile, one for the installation: preferences the
// model is given for every text it writes, and the signature block put
// under the letters and at the head of what is printed.
namespace varnel::storage::repository::writing_profile {

inline constexpr std::size_t max_preferences_code_points = 1000;
inline constexpr std::string_view preferences_too_long =
    "Les préférences de rédaction dépassent 1 000 caractères.";
inline constexpr std::string_view bad_rpps = "Le numéro RPPS compte 11 chiffres.";

struct WritingProfile {
    std::string preferences;
    std::string signature_name;
    std::string signature_title;
    std::string signature_rpps;
    std::string signature_address;
    std::string signature_phone;

    friend bool operator==(const WritingProfile&, const WritingProfile&) = default;
};

// Refuses, in the doctor's words, preferences over 1 000 code points and an
// RPPS number that is neither empty nor exactly 11 digits.
[[nodiscard]] Result<void> check(const WritingProfile& profile);

// The stored profile; every field empty when none was ever set.
[[nodiscard]] Result<WritingProfile> get(const Connection& connection);

// Checks, then stores the whole profile.
[[nodiscard]] Result<void> set(const Connection& connection, const WritingProfile& profile);

// The signature block: the non-empty fields, one per line (the RPPS number
// and the telephone named), or empty when every field is empty.
[[nodiscard]] std::string signature_block(const WritingProfile& profile);

}  // namespace varnel::storage::repository::writing_profile
