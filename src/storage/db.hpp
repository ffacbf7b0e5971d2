#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "storage/sqlite.hpp"
#include "util/error.hpp"

namespace varnel::storage::db {

inline constexpr std::string_view log_target = "varnel_medical_lib::storage::db";
inline constexpr int busy_timeout_ms = 5000;

// The schema's history, applied in order; index i is recorded in `_migrations`.
extern const std::array<const char*, 9> migrations;

// SQLCipher's raw-key form of the key: x'<64 lowercase hex digits>'.
// Built in one buffer: the caller wipes it, and no other copy is left.
[[nodiscard]] std::string raw_key_text(std::span<const std::uint8_t> key);

// `PRAGMA <pragma> = 'x''<hex>'''` ("key" or "rekey"), in one buffer the
// caller wipes.
[[nodiscard]] std::string key_pragma(std::string_view pragma, std::span<const std::uint8_t> key);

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

// The highest migration recorded in `_migrations`; -1 for a database
// without any (new, or made before migrations were recorded).
[[nodiscard]] Result<std::int64_t> schema_level(const Connection& connection);

// Refuses a database whose schema comes from a newer program (a level
// beyond `migrations`): its tables may mean what this program does not
// know, and a migration of ours would silently skip the levels it lacks.
// The French message names the version that wrote the newest level, as
// recorded with it. Reads only.
[[nodiscard]] Result<void> refuse_newer_schema(const Connection& connection);

// "La base de données a été mise à jour par Varnel Médical <newer> : cette
// version (<running>) ne peut pas l'ouvrir. …" — said when `newer` is known.
[[nodiscard]] std::string newer_schema_message(std::optional<std::string_view> newer);

// Brings the schema to the latest migration, after `refuse_newer_schema`;
// each level applied is recorded with the version of this program.
[[nodiscard]] Result<void> run_migrations(const Connection& connection);

}  // namespace varnel::storage::db
