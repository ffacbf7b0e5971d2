#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/archive.hpp"
#include "update/version.hpp"
#include "util/error.hpp"

// Per-user installed copies of the program. The system copy (from the
// .deb, in /usr) belongs to root, so updates live in the data directory:
//
//   <data_dir>/updates/versions/<version>/   bin/varnel-medical, bin/varnel-cli, share/…
//   <data_dir>/updates/current  -> versions/<version>   the copy to run
//   <data_dir>/updates/previous -> versions/<version>   the one before, kept for rollback
//   <data_dir>/updates/downloads/                         packages being fetched
//   <data_dir>/updates/pending     "<version> <starts>"   installed, not yet started properly
//   <data_dir>/updates/rolled-back "<failed> <restored>"  told to the doctor at the next start
//   <data_dir>/updates/database-before/<version>.db      the database as it was before the
//                                                        pending version first migrated it
namespace varnel::storage {
class Connection;
}

namespace varnel::update {

inline constexpr std::string_view program_name = "varnel-medical";

struct Layout {
    std::filesystem::path root;

    [[nodiscard]] std::filesystem::path versions() const { return root / "versions"; }
    [[nodiscard]] std::filesystem::path current() const { return root / "current"; }
    [[nodiscard]] std::filesystem::path previous() const { return root / "previous"; }
    [[nodiscard]] std::filesystem::path downloads() const { return root / "downloads"; }
    [[nodiscard]] std::filesystem::path pending() const { return root / "pending"; }
    [[nodiscard]] std::filesystem::path rolled_back() const { return root / "rolled-back"; }
    [[nodiscard]] std::filesystem::path databases_before() const {
        return root / "database-before";
    }
    [[nodiscard]] std::filesystem::path database_before(std::string_view version) const {
        return databases_before() / (std::string(version) + ".db");
    }
    // The data folder holding these.
    [[nodiscard]] std::filesystem::path data_dir() const { return root.parent_path(); }
    // The program inside an installed copy.
    [[nodiscard]] static std::filesystem::path program_in(const std::filesystem::path& copy) {
        return copy / "bin" / program_name;
    }
};

[[nodiscard]] Layout layout_for(const std::filesystem::path& data_dir);

// The version `link` (current or previous) points to, read from the folder
// name; nothing when the link is missing or not one of ours.
[[nodiscard]] std::optional<Version> linked_version(const std::filesystem::path& link);

struct InstallLimits {
    archive::ExtractLimits extract;
    std::chrono::milliseconds health_check_timeout{15'000};
    // The program running now: the copy holding it is never removed.
    std::filesystem::path running_program{"/proc/self/exe"};
};

// Starts of a new version that may fail to get to a working window before
// the previous copy is put back.
inline constexpr int max_unconfirmed_starts = 2;

// Installs a package whose signature was already checked: unpacks it into
// `versions/<version>.partial-XXXXXX`, runs its program with --version
// (which must print `version`), renames it to `versions/<version>`, points
// `current` at it and `previous` at the copy `current` pointed to, marks it
// pending (see `prepare_launch`), then removes the copies neither link names
// (never the running one). Any failure leaves `current`, `previous` and the
// installed copies as they were.
[[nodiscard]] Result<void> install_package(const Layout& layout,
                                           const std::filesystem::path& package,
                                           const Version& version, const InstallLimits& limits);

// Which program to start instead of this one, if any: the program of
// `current` when its version is strictly newer than `running` and it is not
// this executable (`self`, as /proc/self/exe names it). When the system copy
// is as new or newer (the package manager upgraded it), nothing. Nothing
// either (logged) when `current` is not a relative `versions/<name>` link
// or the program is not the doctor's own code (`trusted_code::check` from
// the data folder down).
[[nodiscard]] std::optional<std::filesystem::path> launch_target(const Layout& layout,
                                                                 const Version& running,
                                                                 const std::filesystem::path& self);

// What the program started by the doctor runs: `launch_target`, unless the
// pending version failed `max_unconfirmed_starts` starts (`count_start`
// without `confirm_started`). It is then given up: the database is put back
// as it was before that version first migrated it (`database_before`),
// `current` goes back to `previous` (or away, and the system copy runs),
// and the rollback is recorded for `take_rollback_notice`. When the
// database cannot be put back, nothing is rolled back (logged): the older
// program must never run on a schema migrated past it. `running` is the
// version of this copy, named as restored when no installed copy is left.
// The caller holds the data folder's lock (no copy of the program runs on
// the database); without it, it calls `launch_target` instead.
[[nodiscard]] std::optional<std::filesystem::path> prepare_launch(
    const Layout& layout, const Version& running, const std::filesystem::path& self);

// Whether `running_version` is the installed update still on trial.
[[nodiscard]] bool on_trial(const Layout& layout, std::string_view running_version);

// Counts a start of the version on trial, if `running_version` is it.
// Called once this copy holds the data folder and read its keys: a start
// refused before (no display, another copy running, a locked keyring) is
// not the new version's failure.
void count_start(const Layout& layout, std::string_view running_version);

// Keeps the open database, as it is (same key), as `database_before` of
// the version on trial: called before that version's first migration of an
// existing database. Nothing when `running_version` is not on trial or a
// copy was already kept by an earlier start of it.
[[nodiscard]] Result<void> keep_database_before_migration(const Layout& layout,
                                                          std::string_view running_version,
                                                          const storage::Connection& connection);

// Removes the copies of the database kept for versions no longer on trial
// (they hold the doctor's data, with transcripts past their retention).
void remove_stale_database_copies(const Layout& layout);

// The running version got to a working window (database open, page
// loaded): it is no longer pending, and the database copy kept for a
// rollback goes.
void confirm_started(const Layout& layout, std::string_view running_version);

// The French sentence telling the doctor about the last rollback, once:
// "La mise à jour vers la version X n'a pas pu démarrer ; la version Y a été
// rétablie." Nothing when there was none.
[[nodiscard]] std::optional<std::string> take_rollback_notice(const Layout& layout);

}  // namespace varnel::update
