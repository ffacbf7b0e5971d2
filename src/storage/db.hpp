#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "storage/sqlite.hpp"
#include "util/error.hpp"

namespace varnel::storage::db {

inline constexpr std::string_view log_target = "varnel_medical_lib::storage::db";
inline constexpr int busy_timeout_ms = 5000;

// The schema's history, applied in order; index i is recorded in `_migrations`.
extern const std::array<const char*, 8> migrations;

// SQLCipher's raw-key form of the key: x'<64 lowercase hex digits>'.
[[nodiscard]] std::string raw_key_text(std::span<const std::uint8_t> key);

// Gives the key to SQLCipher in raw-key form on a freshly opened connection.
[[nodiscard]] Result<void> set_key(const Connection& connection, std::span<const std::uint8_t> key);

// Opens (creating it and its folder when missing), unlocks and migrates the
// database. The key must be the 32-byte database key.
[[nodiscard]] Result<Connection> open(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> key);

// Opens and unlocks the database with the cipher settings of ours, and checks
// that the key reads it; no migration. Used to inspect a file (a backup to
// import, a test fixture) without changing it.
[[nodiscard]] Result<Connection> open_keyed(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> key);

// Brings the schema to the latest migration.
[[nodiscard]] Result<void> run_migrations(const Connection& connection);

}  // namespace varnel::storage::db
