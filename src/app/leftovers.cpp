/*
 * Deletes what old or interrupted operations leave in the data folder: journals whose temporary
 * database copy is gone, set-aside copies past their time, and audio archives that no consultation
 * names. `clean` runs the folder pass, then the archive pass, which asks the database about each
 * candidate, and finally calls the update module for its own stale copies. Both passes leave links
 * and anything but regular files alone, and add to one shared `Outcome` only what was really
 * deleted. No failure is returned to the caller.
 */
#include "app/leftovers.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "audio/flusher.hpp"
#include "storage/backup/backup.hpp"
#include "storage/repository/retention.hpp"
#include "update/install.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace varnel::app::leftovers {
namespace {

namespace fs = std::filesystem;
namespace backup = storage::backup;

constexpr std::string_view log_target = "varnel_medical_lib::leftovers";
constexpr std::string_view journal_suffix = "-journal";
// mkstemp's part of a temporary name.
constexpr std::size_t temporary_tail = 6;
// `YYYYMMDDTHHMMSS`
constexpr std::size_t stamp_size = 15;

// True only when something was deleted. A file already gone gives false without a warning, so the
// callers' counts stay exact.
bool remove_file(const fs::path& path) {
    std::error_code error;
    if (fs::remove(path, error)) return true;
    if (error)
        logging::warn(log_target, "suppression de {} : {}", text::quoted(path.string()),
                      error.message());
    return false;
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Whether `name` is a temporary database copy's own name.
bool is_temporary_copy(std::string_view name) {
    // The length must be exactly the prefix plus the six random characters, so a longer name, such
    // as the copy's own journal, does not match.
    const std::string staging = std::string(backup::live_database_name) + ".imported" +
                                std::string(backup::staging_temporary_suffix);
    for (const std::string_view prefix :
         {std::string_view(staging), backup::export_temporary_prefix}) {
        if (name.starts_with(prefix) && name.size() == prefix.size() + temporary_tail) return true;
    }
    return false;
}

// The start of `name` that a set-aside copy's time follows, if it is one.
std::optional<std::size_t> set_aside_stamp_at(std::string_view name) {
    const std::string live(backup::live_database_name);
    for (const std::string& prefix : {live + std::string(backup::backup_suffix),
                                      live + ".imported" + std::string(backup::rejected_suffix)}) {
        if (name.starts_with(prefix)) return prefix.size();
    }
    return std::nullopt;
}

// The UTC time written in a set-aside copy's name.
std::optional<time::UtcTime> stamp_time(std::string_view text) {
    // Only the first fifteen characters are read and anything may follow:
    // `20260102T030405-journal` gives 2 January 2026 at 03:04:05 UTC.
    if (text.size() < stamp_size) return std::nullopt;
    const std::string stamp(text.substr(0, stamp_size));
    std::tm utc{};
    const char* end = ::strptime(stamp.c_str(), "%Y%m%dT%H%M%S", &utc);
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t seconds = ::timegm(&utc);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return time::UtcTime(std::chrono::seconds(seconds));
}

std::optional<time::UtcTime> modified_at(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return time::UtcTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

void clean_data_folder(const fs::path& data_dir, time::UtcTime now, Outcome& outcome) {
    std::error_code error;
    for (fs::directory_iterator entry(data_dir, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code type_error;
        // When the type cannot be read, the first test is false and the entry is skipped.
        if (!entry->is_regular_file(type_error) || entry->is_symlink(type_error)) continue;
        const fs::path& path = entry->path();
        const std::string name = path.filename().string();

        // A journal that is not deleted here goes on to the set-aside test below, where the suffix
        // after the time does not prevent a match.
        if (name.ends_with(journal_suffix)) {
            const std::string_view copy =
                std::string_view(name).substr(0, name.size() - journal_suffix.size());
            // While its copy exists, the operation writing it may be running.
            if (is_temporary_copy(copy) && !path_exists(path.parent_path() / std::string(copy)) &&
                remove_file(path)) {
                ++outcome.journals;
                logging::info(log_target, "journal d'une copie temporaire abandonnée supprimé : {}",
                              text::quoted(path.string()));
                continue;
            }
        }

        if (const auto at = set_aside_stamp_at(name)) {
            auto set_aside = stamp_time(std::string_view(name).substr(*at));
            // Without a readable time in the name, the file's last modification gives its age.
            if (!set_aside) set_aside = modified_at(path);
            // A copy aged exactly `set_aside_kept`, dated in the future or of unknown age is kept.
            if (!set_aside || now - *set_aside <= set_aside_kept) continue;
            if (remove_file(path)) {
                ++outcome.set_aside_copies;
                logging::info(
                    log_target,
                    "copie de la base mise de côté il y a plus de {} jours supprimée : {}",
                    set_aside_kept.count(), text::quoted(path.string()));
            }
        }
    }
    if (error)
        logging::warn(log_target, "lecture de {} : {}", text::quoted(data_dir.string()),
                      error.message());
}

void clean_archives(const SharedDb& db, const fs::path& data_dir, Outcome& outcome) {
    // While an import is staged, the current database may not be the one that will name these
    // archives, so none is judged.
    if (backup::import_staged(data_dir)) return;
    const fs::path folder = data_dir / "audio";
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code type_error;
        if (!entry->is_regular_file(type_error) || entry->is_symlink(type_error)) continue;
        const fs::path& path = entry->path();
        if (path.extension() != ".enc") continue;
        const auto id = Uuid::parse(path.stem().string());
        // Only names this program gives.
        if (!id || audio::archive_path(data_dir, id->to_string()) != path) continue;
        Result<bool> orphan = false;
        {
            // The lock covers the database call alone and is released before the file is deleted.
            auto connection = db->lock();
            orphan = storage::repository::retention::mark_orphan_audio_purged(*connection, *id);
        }
        // A failed query does not show that the audio is orphaned, so the file is kept and the
        // loop goes on to the next one.
        if (!orphan) {
            logging::error(log_target, "audio {} sans consultation gardé : {}", id->to_string(),
                           orphan.error().outermost());
            continue;
        }
        if (*orphan && remove_file(path)) {
            ++outcome.archives;
            logging::info(log_target,
                          "audio {} supprimé : aucune consultation de la base ne le nomme",
                          id->to_string());
        }
    }
}

}  // namespace

Outcome clean(const SharedDb& db, const fs::path& data_dir, time::UtcTime now) {
    Outcome outcome;
    clean_data_folder(data_dir, now, outcome);
    clean_archives(db, data_dir, outcome);
    // What this step removes is not counted in the outcome.
    update::remove_stale_database_copies(update::layout_for(data_dir));
    return outcome;
}

}  // namespace varnel::app::leftovers
