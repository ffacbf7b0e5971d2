/*
 * Turns a passphrase into the keys of a portable backup, and writes, reads and authenticates the
 * header that carries what the derivation needs. For an export, the strength check runs first,
 * then a random salt is drawn, the keys are derived, and the header is encoded with a MAC under
 * one of them. For an import, the magic is tested, the header decoded, the keys derived again from
 * its cost and salt, and only then can the MAC be checked. Both directions share one normalization
 * and one MAC routine, so a change to either would stop existing backups from opening.
 */
#include "storage/backup/passphrase.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <sodium.h>
#include <zxcvbn.h>

#include "storage/backup/backup.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace varnel::storage::backup {
namespace {

constexpr std::array<std::uint8_t, 16> magic = {'V', 'a', 'r', 'n', 'e', 'l', 'R', 'e',
                                                'c', 'o', 'v', 'e', 'r', 'y', 0,   1};
constexpr std::uint8_t kdf_argon2id13 = 1;
// The sum of the fields before the MAC: 16 + 2 + 1 + 1 + 4 + 8 + 16 + 8 + 32 = 88. The 32-byte MAC
// then ends at 120, the header size.
constexpr std::size_t mac_offset = 88;
constexpr std::size_t maximum_bytes = 1024;
constexpr std::size_t suggested_words = 6;

bool sodium_ready() {
    // `sodium_init` gives 0 the first time and 1 when the library is already initialized, so only
    // a negative result is a failure. The static keeps the first answer for the life of the
    // process, and its initialization is thread-safe.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

template <typename T>
void put_le(std::uint8_t* out, T value) {
    // Shifting the value rather than copying its memory gives the same bytes on any host: 0x0102
    // as 16 bits is written 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Accumulated in 64 bits: a narrower T would be promoted to int by the shift.
template <typename T>
T get_le(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t{in[i]} << (8 * i);
    return static_cast<T>(value);
}

// A glib string wiped before it is freed.
struct WipedGString {
    char* text = nullptr;
    ~WipedGString() {
        if (text == nullptr) return;
        wipe(text, std::strlen(text));
        g_free(text);
    }
};

}  // namespace

KdfCost KdfCost::standard() {
    return {.operations = crypto_pwhash_OPSLIMIT_MODERATE,
            .memory_bytes = crypto_pwhash_MEMLIMIT_MODERATE};
}
KdfCost KdfCost::minimum() {
    return {.operations = crypto_pwhash_OPSLIMIT_MIN, .memory_bytes = crypto_pwhash_MEMLIMIT_MIN};
}
// No more than our own exports ask: a header asking for more is damaged or
// made to keep the importer busy.
KdfCost KdfCost::maximum() { return standard(); }

// Moving a `std::array` only copies it, so the source would keep its keys until its own
// destruction. They are wiped at once, which leaves the moved-from object with no usable key.
RecoveryKey::RecoveryKey(RecoveryKey&& other) noexcept
    : cost(other.cost), salt(other.salt), database_key(other.database_key), mac_key(other.mac_key) {
    wipe(other.database_key.data(), other.database_key.size());
    wipe(other.mac_key.data(), other.mac_key.size());
}

RecoveryKey::~RecoveryKey() {
    wipe(database_key.data(), database_key.size());
    wipe(mac_key.data(), mac_key.size());
}

std::string normalized_passphrase(std::string_view passphrase) {
    if (!text::is_valid_utf8(passphrase)) return {};
    std::string collapsed;
    // The result is never longer than the input, because a space is added only in place of at
    // least one white space byte. The reserve therefore avoids a reallocation that would leave
    // part of the passphrase in freed memory.
    collapsed.reserve(passphrase.size());
    bool pending_space = false;
    // Going byte by byte does not split an accented letter: every byte of a multibyte UTF-8
    // character is 0x80 or above and cannot equal one of these ASCII spaces.
    for (const char c : passphrase) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            // White space is only remembered here and written when another character follows. For
            // "  a \t b ", the leading run is dropped because nothing has been kept yet, the
            // middle run becomes one space, and the last one is never written: "a b".
            pending_space = !collapsed.empty();
            continue;
        }
        if (pending_space) collapsed += ' ';
        pending_space = false;
        collapsed += c;
    }
    WipeOnExit wipe_collapsed(collapsed);
    // An "e" followed by a combining acute accent becomes the single character "é", so both ways
    // of typing it feed the same bytes to the derivation.
    WipedGString composed{
        g_utf8_normalize(collapsed.data(), static_cast<gssize>(collapsed.size()), G_NORMALIZE_NFC)};
    if (composed.text == nullptr) return {};
    // This copy is an ordinary string that nothing here wipes. The caller has to do it, as the
    // strength estimate and the key derivation both do.
    return std::string(composed.text);
}

namespace {

// What a guess at a doctor's backup starts with, besides zxcvbn's own lists.
constexpr const char* context_words[] = {
    "varnel",   "medical", "medecin",      "docteur",    "cabinet",      "patient",
    "patients", "sante",   "consultation", "sauvegarde", "recuperation", nullptr,
};

// One French word per kind of pattern zxcvbn reports.
const char* pattern_name(ZxcTypeMatch_t type) {
    // This is a flag combined with the kind of match, so it is tested before the switch: a
    // dictionary match with the flag set equals none of the cases and would be taken for random
    // characters.
    if ((type & MULTIPLE_MATCH) != 0) return "répétition";
    switch (type) {
        case DICTIONARY_MATCH:
            return "mot de passe courant ou mot du dictionnaire";
        case DICT_LEET_MATCH:
            return "mot courant déguisé (chiffres ou signes à la place de lettres)";
        case USER_MATCH:
        case USER_LEET_MATCH:
            return "mot attendu d'un cabinet médical";
        case REPEATS_MATCH:
            return "répétition";
        case SEQUENCE_MATCH:
            return "suite de caractères (abcd, 1234…)";
        case SPATIAL_MATCH:
            return "suite de clavier";
        case DATE_MATCH:
        case YEAR_MATCH:
            return "date";
        default:
            return nullptr;  // characters zxcvbn had to count as random
    }
}

// The patterns that cover the most characters, at most two, most first.
std::string weakness(const ZxcMatch_t* matches) {
    std::vector<std::pair<const char*, int>> covered;
    for (const ZxcMatch_t* match = matches; match != nullptr; match = match->Next) {
        const char* name = pattern_name(match->Type);
        if (name == nullptr) continue;
        auto known = std::find_if(covered.begin(), covered.end(),
                                  [name](const auto& entry) { return entry.first == name; });
        if (known == covered.end()) {
            covered.emplace_back(name, match->Length);
        } else {
            known->second += match->Length;
        }
    }
    if (covered.empty()) return "trop courte";
    // Stable, so that patterns covering the same number of characters stay in the order zxcvbn
    // listed them.
    std::stable_sort(covered.begin(), covered.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string reason = std::string("trop prévisible : ") + covered[0].first;
    if (covered.size() > 1) reason += std::string(", ") + covered[1].first;
    return reason;
}

// ASCII text from glib, wiped before it is freed.
struct WipedAscii {
    char* text = nullptr;
    ~WipedAscii() {
        if (text == nullptr) return;
        wipe(text, std::strlen(text));
        g_free(text);
    }
};

}  // namespace

Result<PassphraseStrength> estimate_passphrase_strength(std::string_view passphrase) {
    if (passphrase.size() > maximum_bytes) {
        return fail("Phrase de récupération trop longue : 1000 caractères au plus.");
    }
    // Tested before normalizing, which returns an empty string for invalid UTF-8 and would make it
    // look like an empty passphrase.
    if (!text::is_valid_utf8(passphrase)) {
        return fail("Phrase de récupération refusée : elle contient des caractères illisibles.");
    }
    std::string normalized = normalized_passphrase(passphrase);
    WipeOnExit wipe_normalized(normalized);
    // zxcvbn reads bytes: an accented letter would count as two random ones.
    WipedAscii folded{g_str_to_ascii(normalized.c_str(), "C")};
    if (folded.text == nullptr) return fail("Phrase de récupération illisible.");

    static std::mutex estimator;
    // Estimates run one at a time across threads, and the lock is held until the list of matches
    // has been freed.
    const std::lock_guard lock(estimator);
    ZxcMatch_t* matches = nullptr;
    // zxcvbn only reads the list; its prototype predates const.
    const double bits = ZxcvbnMatch(folded.text, const_cast<const char**>(context_words), &matches);
    // An estimate that is infinite or not a number counts as 0 bits and weak, so it can never let
    // a passphrase through.
    PassphraseStrength strength{.bits = std::isfinite(bits) ? bits : 0,
                                .strong = std::isfinite(bits) && bits >= minimum_passphrase_bits,
                                .reason = {}};
    // The reason has to be built before the matches are freed; it is a string of its own and keeps
    // no pointer into the list.
    if (!strength.strong) strength.reason = weakness(matches);
    ZxcvbnFreeInfo(matches);
    return strength;
}

Result<void> check_passphrase_strength(std::string_view passphrase) {
    auto strength = estimate_passphrase_strength(passphrase);
    if (!strength) return fail(std::move(strength.error()));
    if (strength->strong) return {};
    return fail(fmt::format(
        "Phrase de récupération refusée, {} (environ {} bits estimés, il en faut {}). Utilisez la "
        "phrase proposée ou ajoutez des mots pris au hasard.",
        strength->reason, static_cast<int>(std::floor(strength->bits)),
        static_cast<int>(minimum_passphrase_bits)));
}

std::string suggest_passphrase() {
    const auto words = passphrase_words();
    // Without libsodium there is no random source to draw from, and the caller gets an empty
    // string rather than a phrase.
    if (!sodium_ready()) return {};
    std::string phrase;
    for (std::size_t i = 0; i < suggested_words; ++i) {
        if (i > 0) phrase += ' ';
        // `randombytes_uniform` avoids the bias a plain modulo would give to some words. Each draw
        // is independent, so the same word can come up twice.
        phrase += words[randombytes_uniform(static_cast<std::uint32_t>(words.size()))];
    }
    return phrase;
}

Result<RecoveryKey> derive_recovery_key(std::string_view passphrase, KdfCost cost,
                                        std::span<const std::uint8_t, 16> salt) {
    if (!sodium_ready()) return fail("libsodium n'a pas pu être initialisée");
    const KdfCost low = KdfCost::minimum();
    const KdfCost high = KdfCost::maximum();
    // The cost may come from a header that is not authenticated yet, since its MAC key is what
    // this call derives. The limits are therefore applied before any memory is requested, and both
    // ends are accepted.
    if (cost.operations < low.operations || cost.operations > high.operations ||
        cost.memory_bytes < low.memory_bytes || cost.memory_bytes > high.memory_bytes) {
        return fail("paramètres de dérivation hors limites");
    }
    std::string normalized = normalized_passphrase(passphrase);
    WipeOnExit wipe_normalized(normalized);
    // Covers blank text as well as text that could not be normalized; neither may become a key.
    if (normalized.empty()) return fail("Phrase de récupération vide ou illisible.");

    RecoveryKey key;
    key.cost = cost;
    std::copy(salt.begin(), salt.end(), key.salt.begin());
    // One derivation yields both keys, 64 bytes cut in two halves, so the slow function runs once.
    // The order of the halves is part of the file format.
    std::array<std::uint8_t, 2 * recovery_key_size> derived{};
    WipeOnExit wipe_derived(derived);
    static_assert(crypto_pwhash_SALTBYTES == 16);
    if (crypto_pwhash(derived.data(), derived.size(), normalized.data(), normalized.size(),
                      key.salt.data(), cost.operations, static_cast<std::size_t>(cost.memory_bytes),
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail("dérivation de la clé impossible : mémoire insuffisante");
    }
    std::copy_n(derived.begin(), recovery_key_size, key.database_key.begin());
    std::copy_n(derived.begin() + recovery_key_size, recovery_key_size, key.mac_key.begin());
    return key;
}

Result<RecoveryKey> derive_new_recovery_key(std::string_view passphrase, KdfCost cost) {
    if (auto strong = check_passphrase_strength(passphrase); !strong)
        return fail(std::move(strong.error()));
    // Needed here although `derive_recovery_key` tests it too, because the salt is drawn before
    // that call.
    if (!sodium_ready()) return fail("libsodium n'a pas pu être initialisée");
    std::array<std::uint8_t, 16> salt{};
    // A new salt each time makes two backups with the same passphrase use different keys. It
    // travels in the `RecoveryKey` so that the header can record it.
    randombytes_buf(salt.data(), salt.size());
    return derive_recovery_key(passphrase, cost, salt);
}

bool is_recovery_header(std::span<const std::uint8_t> bytes) {
    // The length is tested first because `std::equal` reads 16 bytes without knowing where the
    // input ends. A match says nothing about the rest of the header being present.
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

namespace {

std::array<std::uint8_t, 32> header_mac(std::span<const std::uint8_t, recovery_header_size> bytes,
                                        const RecoveryKey& key) {
    std::array<std::uint8_t, 32> mac{};
    // Covers bytes 0 to 87 and stops before the MAC itself, so the same call serves when the MAC
    // field is still zero and when it is filled in.
    crypto_generichash(mac.data(), mac.size(), bytes.data(), mac_offset, key.mac_key.data(),
                       key.mac_key.size());
    return mac;
}

}  // namespace

std::array<std::uint8_t, recovery_header_size> encode_recovery_header(
    const RecoveryKey& key, std::uint64_t size, std::span<const std::uint8_t, 32> hash) {
    std::array<std::uint8_t, recovery_header_size> header{};
    std::copy(magic.begin(), magic.end(), header.begin());
    put_le<std::uint16_t>(header.data() + 16, recovery_format_version);
    header[18] = kdf_argon2id13;
    header[19] = 0;
    put_le<std::uint32_t>(header.data() + 20, key.cost.operations);
    put_le<std::uint64_t>(header.data() + 24, key.cost.memory_bytes);
    std::copy(key.salt.begin(), key.salt.end(), header.begin() + 32);
    put_le<std::uint64_t>(header.data() + 48, size);
    std::copy(hash.begin(), hash.end(), header.begin() + 56);
    // Has to come after every other field is written: a byte changed below 88 afterwards would
    // make the header fail its check.
    const auto mac = header_mac(header, key);
    std::copy(mac.begin(), mac.end(), header.begin() + mac_offset);
    return header;
}

// Nothing returned here is authenticated yet. The cost and salt are needed to derive the key that
// checks the MAC, so the size and hash should not be relied on until `recovery_header_authentic`
// has accepted the same bytes.
Result<RecoveryHeader> decode_recovery_header(
    std::span<const std::uint8_t, recovery_header_size> bytes) {
    RecoveryHeader header;
    header.version = get_le<std::uint16_t>(bytes.data() + 16);
    header.kdf = bytes[18];
    if (header.version > recovery_format_version || header.kdf != kdf_argon2id13) {
        return fail(
            Error(fmt::format("format {} / dérivation {} inconnus", header.version, header.kdf))
                .context(newer_backup_message));
    }
    // No export writes version 0, so it is reported as damage. It passes the test above, which
    // only catches versions greater than the current one.
    if (header.version == 0) return fail("Sauvegarde endommagée : son en-tête est illisible.");
    header.cost.operations = get_le<std::uint32_t>(bytes.data() + 20);
    header.cost.memory_bytes = get_le<std::uint64_t>(bytes.data() + 24);
    std::copy_n(bytes.begin() + 32, 16, header.salt.begin());
    header.database_size = get_le<std::uint64_t>(bytes.data() + 48);
    std::copy_n(bytes.begin() + 56, 32, header.database_hash.begin());
    std::copy_n(bytes.begin() + mac_offset, 32, header.mac.begin());
    return header;
}

bool recovery_header_authentic(std::span<const std::uint8_t, recovery_header_size> bytes,
                               const RecoveryKey& key) {
    const auto expected = header_mac(bytes, key);
    // `crypto_verify_32` compares in constant time, so its duration does not reveal how many
    // leading bytes matched. It returns 0 when they are equal.
    return crypto_verify_32(expected.data(), bytes.data() + mac_offset) == 0;
}

}  // namespace varnel::storage::backup
