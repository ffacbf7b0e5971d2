#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Recovery passphrases of backups that must open on another computer. Such a
// backup is not encrypted with the database key of this installation (which
// lives in this computer's keyring and is lost with it) but with a key derived
// from a passphrase the doctor writes down. The file is a header followed by
// the SQLCipher database encrypted with the derived key:
//
//   offset size
//        0   16  magic "VarnelRecovery\0\1"
//       16    2  format version (1), little-endian
//       18    1  key derivation: 1 = Argon2id v1.3 (libsodium crypto_pwhash)
//       19    1  0
//       20    4  Argon2id operations limit, little-endian
//       24    8  Argon2id memory limit in bytes, little-endian
//       32   16  salt
//       48    8  size of the database that follows, little-endian
//       56   32  BLAKE2b-256 of that database
//       88   32  BLAKE2b-256 of bytes 0–87, keyed with the derived MAC key
//      120    …  the database
//
// The derivation gives 64 bytes: the first 32 are the database's raw SQLCipher
// key, the last 32 the key of the header's MAC, which tells a wrong passphrase
// apart from a damaged file before anything is written. No passphrase and no
// derived key is ever stored.
namespace varnel::storage::backup {

inline constexpr std::size_t recovery_header_size = 120;
inline constexpr std::uint16_t recovery_format_version = 1;
inline constexpr std::size_t recovery_key_size = 32;

// Argon2id cost of a derivation. Exports use `standard()`; imports accept
// what the file's header says within `minimum()` and `maximum()` (which is
// `standard()`), so that a damaged or crafted header cannot ask for more
// memory or passes than an export of ours ever wrote.
struct KdfCost {
    std::uint32_t operations = 0;
    std::uint64_t memory_bytes = 0;

    [[nodiscard]] static KdfCost standard();  // 3 passes over 256 MiB
    [[nodiscard]] static KdfCost minimum();
    [[nodiscard]] static KdfCost maximum();
};

// The keys derived from a passphrase and what the header needs to derive them
// again. Wiped when destroyed.
struct RecoveryKey {
    KdfCost cost;
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, recovery_key_size> database_key{};
    std::array<std::uint8_t, recovery_key_size> mac_key{};

    RecoveryKey() = default;
    RecoveryKey(const RecoveryKey&) = delete;
    RecoveryKey& operator=(const RecoveryKey&) = delete;
    RecoveryKey(RecoveryKey&& other) noexcept;
    RecoveryKey& operator=(RecoveryKey&&) = delete;
    ~RecoveryKey();
};

// The passphrase as it is derived: spaces at both ends removed, every run of
// white space made one space, Unicode composed (NFC), so that the phrase typed
// on another computer or keyboard gives the same key. Empty when the text is
// not valid UTF-8.
[[nodiscard]] std::string normalized_passphrase(std::string_view passphrase);

// Estimated guesses (log2) below which a passphrase does not protect a file
// that can be attacked offline: at about a second per Argon2id guess, 2^70
// guesses is out of reach, the common passwords and their variants are not.
inline constexpr double minimum_passphrase_bits = 70;

// zxcvbn-c's estimate of a passphrase, as the settings screen shows it while
// the doctor types.
struct PassphraseStrength {
    // log2 of the estimated number of guesses.
    double bits = 0;
    bool strong = false;
    // Why a weak phrase is weak, in French, from the patterns zxcvbn found
    // ("trop prévisible : suite de clavier", "trop courte"); empty when strong.
    std::string reason;
};

// Estimates the normalized passphrase with accents folded to ASCII (an
// attacker tries "ete" for "été"), against zxcvbn's dictionaries and the
// words a guess at a doctor's backup starts with. Refuses text that is not
// UTF-8 or longer than 1024 bytes.
[[nodiscard]] Result<PassphraseStrength> estimate_passphrase_strength(std::string_view passphrase);

// Refuses a passphrase whose estimate is below `minimum_passphrase_bits`, with
// a French sentence saying why.
[[nodiscard]] Result<void> check_passphrase_strength(std::string_view passphrase);

// Six words drawn uniformly from `passphrase_words()`, separated by spaces.
// The draw gives about 61 bits against an attacker who knows the list, which
// zxcvbn does not: its estimate of such a phrase is far above the minimum.
[[nodiscard]] std::string suggest_passphrase();
[[nodiscard]] const std::span<const std::string_view> passphrase_words();

// Checks the passphrase's strength, draws a new salt and derives the keys.
// Takes about a second with the standard cost: never under the database lock.
[[nodiscard]] Result<RecoveryKey> derive_new_recovery_key(std::string_view passphrase,
                                                          KdfCost cost = KdfCost::standard());

// Derives the keys again for an import (no strength check: the phrase was
// accepted when the backup was made).
[[nodiscard]] Result<RecoveryKey> derive_recovery_key(std::string_view passphrase, KdfCost cost,
                                                      std::span<const std::uint8_t, 16> salt);

// What a header holds, once read.
struct RecoveryHeader {
    std::uint16_t version = 0;
    std::uint8_t kdf = 0;
    KdfCost cost;
    std::array<std::uint8_t, 16> salt{};
    std::uint64_t database_size = 0;
    std::array<std::uint8_t, 32> database_hash{};
    std::array<std::uint8_t, 32> mac{};
};

// True when the bytes start with the magic of a passphrase backup.
[[nodiscard]] bool is_recovery_header(std::span<const std::uint8_t> bytes);

// The header's 120 bytes for a database of `size` bytes whose BLAKE2b-256 is
// `hash`, MAC included.
[[nodiscard]] std::array<std::uint8_t, recovery_header_size> encode_recovery_header(
    const RecoveryKey& key, std::uint64_t size, std::span<const std::uint8_t, 32> hash);

// Reads the fields of a header (the magic is already known to match). A
// version or derivation this build does not know is refused with
// `newer_backup_message`.
[[nodiscard]] Result<RecoveryHeader> decode_recovery_header(
    std::span<const std::uint8_t, recovery_header_size> bytes);

// True when the header's MAC matches under the derived key: the passphrase
// is the right one and the header is as it was written.
[[nodiscard]] bool recovery_header_authentic(
    std::span<const std::uint8_t, recovery_header_size> bytes, const RecoveryKey& key);

}  // namespace varnel::storage::backup
