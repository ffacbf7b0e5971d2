// The start of a backup file chosen for import, of both kinds: a passphrase
// backup's 120-byte header (magic, format, derivation cost, sizes, MAC), and
// a backup under this installation's key, an SQLCipher file whose first page
// SQLCipher reads and authenticates with the key. The passphrase kind is
// checked against a fixed MAC key (no derivation: it takes a second).
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "storage/backup/backup.hpp"
#include "storage/backup/passphrase.hpp"

namespace {

using namespace varnel;
using fuzz::Scratch;
namespace backup = storage::backup;

// The fuzz corpus's keys (the seeds were made with them).
constexpr std::uint8_t mac_key_byte = 0x5a;
constexpr std::uint8_t database_key_byte = 0x21;

void passphrase_kind(std::span<const std::uint8_t> bytes) {
    auto header = backup::read_recovery_header(bytes);
    if (!header) {
        const std::string& why = header.error().outermost();
        fuzz::check(
            why == backup::not_recovery_backup_message || why == backup::truncated_backup_message ||
                why == backup::newer_backup_message || why == backup::damaged_backup_message ||
                why == "Sauvegarde endommagée : son en-tête est illisible.",
            "a refused header says one of the backup messages");
        return;
    }
    fuzz::check(bytes.size() >= backup::recovery_header_size, "a header is read whole");
    fuzz::check(header->version == backup::recovery_format_version,
                "only the known format is read");
    const auto low = backup::KdfCost::minimum();
    const auto high = backup::KdfCost::maximum();
    fuzz::check(header->cost.memory_bytes >= low.memory_bytes &&
                    header->cost.memory_bytes <= high.memory_bytes,
                "the derivation's memory stays within bounds");
    fuzz::check(
        header->cost.operations >= low.operations && header->cost.operations <= high.operations,
        "the derivation's passes stay within bounds");
    backup::RecoveryKey key;
    key.cost = header->cost;
    key.salt = header->salt;
    key.mac_key.fill(mac_key_byte);
    const auto first = bytes.first<backup::recovery_header_size>();
    if (backup::recovery_header_authentic(first, key)) {
        // Only a header this key wrote passes, and it is written back the same.
        const auto again = backup::encode_recovery_header(
            key, header->database_size, std::span<const std::uint8_t, 32>(header->database_hash));
        fuzz::check(std::equal(again.begin(), again.end(), first.begin()),
                    "an authentic header is ours");
    }
}

void installation_kind(const std::filesystem::path& file) {
    auto kind = backup::protection_of(file);
    fuzz::check(kind.has_value(), "a readable file has a kind");
    if (*kind != backup::Protection::installation_key) return;
    std::array<std::uint8_t, 32> key{};
    key.fill(database_key_byte);
    (void)backup::validate_database_file(file, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    const std::span<const std::uint8_t> bytes(data, size);
    passphrase_kind(bytes);
    const auto file = scratch.dir / "sauvegarde.db";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fuzz::broken("scratch file");
    }
    installation_kind(file);
    return 0;
}
