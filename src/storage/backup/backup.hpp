#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "storage/sqlite.hpp"
#include "util/error.hpp"

// Encrypted backups of the whole database. An export is a compacted copy made
// from the open connection, encrypted either with the same key (it opens only
// on this installation) or with a key derived from a recovery passphrase (it
// opens on any installation; format in passphrase.hpp). An import is staged
// next to the live database and swapped in at the next start, before the
// database is opened, because the live file cannot be replaced while open.
//
// Files of the data directory:
//   varnel.db                          the live database
//   varnel.db.imported                 the staged import (at most one)
//   varnel.db.bak-<UTC time>[-n].db    the live database as it was before an
//                                      import replaced it (removed 30 days
//                                      later by the start-up clean-up)
//   varnel.db.imported.rejected-<UTC time>   a staged import that failed its check
//   varnel.db.imported.tmp-XXXXXX      an import being staged
// with SQLite's `-journal` beside any of them after a crash.
namespace varnel::storage::backup {

struct RecoveryKey;

inline constexpr std::string_view log_target = "varnel_medical_lib::storage::backup";
// File name of the live database in the data directory.
inline constexpr std::string_view live_database_name = "varnel.db";
// Temporary copies end in mkstemp's six characters: `.varnel-export-XXXXXX`
// beside an export's target, `varnel.db.imported` + `.tmp-XXXXXX` beside the
// staged import.
inline constexpr std::string_view export_temporary_prefix = ".varnel-export-";
inline constexpr std::string_view staging_temporary_suffix = ".tmp-";
// Copies set aside: `varnel.db` + `.bak-<UTC time>…`, `varnel.db.imported` +
// `.rejected-<UTC time>`, the time written as `YYYYMMDDTHHMMSS`.
inline constexpr std::string_view backup_suffix = ".bak-";
inline constexpr std::string_view rejected_suffix = ".rejected-";

// Writes an encrypted copy of the open database to `target`, creating missing
// parent folders. The copy is written beside the target under a temporary name
// and renamed over it only once complete and synced, so an existing backup
// survives a failed export. Refuses a path that is empty, relative or holds a
// NUL character, a target that is a directory or anything but a regular
// file, the live database, its journal or the staged import. Temporary files
// left in the target folder by an interrupted export are removed. With a
// `recovery` key, the copy is encrypted with it and written after its header.
[[nodiscard]] Result<void> export_to(const Connection& connection,
                                     const std::filesystem::path& target,
                                     const RecoveryKey* recovery = nullptr);

// How a backup file is protected: by this installation's database key, or by
// a recovery passphrase. Only the first bytes are read.
enum class Protection { installation_key, passphrase };
[[nodiscard]] Result<Protection> protection_of(const std::filesystem::path& source);

// The header's check cannot tell a wrong phrase from a damaged header: both are said.
inline constexpr const char* wrong_passphrase_message =
    "Phrase de récupération incorrecte ou fichier endommagé : cette sauvegarde ne s'ouvre pas avec la "
    "phrase saisie. Vérifiez-la mot par mot et réessayez ; si elle est juste, le fichier a été abîmé "
    "depuis l'export. Rien n'a été importé.";
inline constexpr const char* truncated_backup_message =
    "Sauvegarde incomplète : le fichier a été tronqué (copie interrompue ?). Rien n'a été importé.";
inline constexpr const char* damaged_backup_message =
    "Sauvegarde endommagée : son contenu a changé depuis l'export. Rien n'a été importé.";
inline constexpr const char* not_recovery_backup_message =
    "Ce fichier n'est pas une sauvegarde protégée par une phrase de récupération.";

// Makes a completely written and checked import appear under its staged name:
// called with the rename as the last step of a staging. The import command
// runs it under its locks, so that nothing it refuses (a recording) can start
// between its own check and the rename. When empty, the rename just runs.
using StagingGate = std::function<Result<void>(const std::function<Result<void>()>& publish)>;

struct RecoveryHeader;

// Reads the header of a passphrase backup from the file's first bytes (all
// of them, or its first `recovery_header_size`). Refuses a file without the
// magic (`not_recovery_backup_message`), a cut header
// (`truncated_backup_message`), a format this build does not know
// (`newer_backup_message`) and a derivation cost out of bounds
// (`damaged_backup_message`). Whether the header is authentic takes the
// passphrase: see `recovery_header_authentic`.
[[nodiscard]] Result<RecoveryHeader> read_recovery_header(std::span<const std::uint8_t> start);

// Opens a passphrase backup with the passphrase, checks it whole (header MAC,
// size, hash of the database, then `validate_database_file` with the derived
// key), re-keys a copy to this installation's `key` and checks that copy
// again before staging it like `stage_import`. A wrong passphrase, a
// truncated, damaged or newer file stages nothing.
[[nodiscard]] Result<void> stage_recovery_import(const std::filesystem::path& source,
                                                 const std::filesystem::path& data_dir,
                                                 std::string_view passphrase,
                                                 std::span<const std::uint8_t> key,
                                                 const StagingGate& gate = {});

// Checks the whole of `source` with `key` (see `validate_database_file`) and
// stages it as the import to apply at the next start, replacing any earlier
// staged import. The staged file appears only once it is completely copied and
// synced; the live database is not touched.
[[nodiscard]] Result<void> stage_import(const std::filesystem::path& source,
                                        const std::filesystem::path& data_dir,
                                        std::span<const std::uint8_t> key,
                                        const StagingGate& gate = {});

// `data_dir`/varnel.db.imported
[[nodiscard]] std::filesystem::path imported_path(const std::filesystem::path& data_dir);

inline constexpr const char* restore_pending_message =
    "Une restauration est en attente : redémarrez l'application pour l'appliquer";

// True while an import waits for the next start in `data_dir`: what is
// written to the live database from then on would vanish when the import
// replaces it.
[[nodiscard]] bool import_staged(const std::filesystem::path& data_dir);

// Refuses with `restore_pending_message` while an import is staged.
[[nodiscard]] Result<void> refuse_while_import_staged(const std::filesystem::path& data_dir);

// Puts the open live database in read-only mode (`PRAGMA query_only`) once an
// import is staged, so that no background write (a queued report, a late
// transcript) lands in a file the next start replaces. Run under the lock of
// the database, right after the staging.
[[nodiscard]] Result<void> hold_writes_until_restart(const Connection& connection);

inline constexpr const char* validate_context =
    "Vérification de la sauvegarde impossible — clé incompatible ou fichier corrompu";
inline constexpr const char* newer_backup_message =
    "Import refusé : cette sauvegarde vient d'une version plus récente de Varnel Médical.";

// Reads the whole file with `key` before it may replace the live database:
// the key must read it, every page must pass SQLCipher's HMAC check and
// SQLite's quick check, and its schema must not come from a newer version
// (a `_migrations` index this build does not know). The file is opened
// read-only and never changed.
[[nodiscard]] Result<void> validate_database_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> key);

// Says whether a staged file may replace the live database; production
// passes `validate_database_file` with the database key.
using StagedCheck = std::function<Result<void>(const std::filesystem::path& staged)>;

// Replaces the live database by the staged import, if there is one; true when
// it did. The staged file is checked first: one that fails `check` is set
// aside as `varnel.db.imported.rejected-<UTC time>` and the live database is
// kept. The live database (and a leftover rollback journal with it) is kept
// under a `varnel.db.bak-` name. If the staged file cannot be put in place, the
// live database is moved back and the staged file stays for the next start.
// Temporary files left by an interrupted staging are removed. Runs at
// start-up, before the database is opened.
[[nodiscard]] Result<bool> apply_pending_import(const std::filesystem::path& data_dir,
                                                const StagedCheck& check);

}  // namespace varnel::storage::backup
