#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "app/app_state.hpp"
#include "util/time.hpp"

// What earlier runs left in the data folder that nothing will use again:
//   - the journal SQLite left beside a temporary database copy (an import
//     being staged, an export written into the data folder) once the copy
//     itself is gone: a crash left both, and only the copy was removed;
//   - the database copies an import set aside (`varnel.db.bak-<UTC time>…`
//     and `varnel.db.imported.rejected-<UTC time>`, journals included),
//     `set_aside_kept` after the time in their name (the file's modification
//     time when the name holds none): they hold transcripts, which are kept
//     no longer than that;
//   - audio archives (`audio/<consultation>.enc`) of consultations the
//     database has no row for (they belonged to a database an import
//     replaced), each with an audit entry, as retention deletes audio;
//   - database copies kept for the rollback of an update no longer on trial.
// Never touched: the live database and its journal, the staged import, a
// temporary copy that still exists (its operation may be running) and its
// journal, any name that is not one of the above. A new recording's row is
// written before its archive, so an archive being recorded always has one.
namespace varnel::app::leftovers {

inline constexpr std::chrono::days set_aside_kept{30};

struct Outcome {
    std::size_t journals = 0;
    std::size_t set_aside_copies = 0;
    std::size_t archives = 0;
};

// One cleaning at `now`. Failures are logged and the cleaning goes on; an
// archive whose audit entry cannot be written stays for the next one. No
// archive is removed while an import is staged: the database in use is not
// the one the archives will be checked against.
Outcome clean(const SharedDb& db, const std::filesystem::path& data_dir, time::UtcTime now);

}  // namespace varnel::app::leftovers
