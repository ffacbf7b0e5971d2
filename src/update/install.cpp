#include "update/install.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "storage/backup/backup.hpp"
#include "storage/sqlite.hpp"
#include "update/health_check.hpp"
#include "util/logging.hpp"
#include "util/trusted_code.hpp"

namespace varnel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::update::install";
constexpr std::string_view disk_error = "Mise à jour impossible : écriture sur le disque.";

Error os_error(std::string what, int code = errno) {
    return Error(fmt::format("{}: {}", what, std::strerror(code))).context(std::string(disk_error));
}

// Makes renames and new links in `dir` durable.
void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Removes a folder and everything in it; failures only logged (leftovers
// are cleaned up by the next install).
void remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) logging::warn(log_target, "suppression de {} : {}", path.string(), error.message());
}

// Where `link` points, as written in it; nothing when it is not a link.
std::optional<fs::path> link_target(const fs::path& link) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(link, error))) return std::nullopt;
    auto target = fs::read_symlink(link, error);
    if (error) return std::nullopt;
    return target;
}

// Points `link` at `target` in one step: a new link under a temporary name
// renamed over the old one.
Result<void> replace_link(const fs::path& link, const fs::path& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temporary =
            link.parent_path() /
            fmt::format(".{}.new-{}-{}", link.filename().string(), ::getpid(), attempt);
        if (::symlink(target.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return fail(os_error("lien " + temporary.string()));
        }
        if (::rename(temporary.c_str(), link.c_str()) != 0) {
            const int code = errno;
            ::unlink(temporary.c_str());
            return fail(os_error("bascule de " + link.string(), code));
        }
        return {};
    }
    return fail(Error("nom temporaire introuvable").context(std::string(disk_error)));
}

// Puts `link` back as it was before: pointing at `old_target`, or absent.
void restore_link(const fs::path& link, const std::optional<fs::path>& old_target) {
    if (old_target) {
        if (auto restored = replace_link(link, *old_target); !restored) {
            logging::error(log_target, "restauration de {} : {}", link.string(),
                           restored.error().full());
        }
    } else {
        std::error_code ignored;
        fs::remove(link, ignored);
    }
}

// The installed copy a link names, as a folder name under versions/.
std::optional<std::string> linked_folder(const fs::path& link) {
    const auto target = link_target(link);
    if (!target) return std::nullopt;
    return target->filename().string();
}

// Keeps the copies named by `current` and `previous` and the one holding
// the running program, removes every other copy and any unfinished unpacking.
void remove_unused_copies(const Layout& layout, const fs::path& running_program) {
    const auto current = linked_folder(layout.current());
    const auto previous = linked_folder(layout.previous());
    std::error_code error;
    const fs::path running = fs::canonical(running_program, error);
    const fs::path versions = fs::canonical(layout.versions(), error);
    std::optional<std::string> running_copy;
    if (!running.empty() && !versions.empty()) {
        const fs::path inside = running.lexically_relative(versions);
        if (!inside.empty() && *inside.begin() != "..") running_copy = inside.begin()->string();
    }
    for (const auto& entry : fs::directory_iterator(layout.versions(), error)) {
        const std::string name = entry.path().filename().string();
        if (name == current || name == previous || name == running_copy) continue;
        logging::info(log_target, "ancienne version supprimée : {}", name);
        remove_tree(entry.path());
    }
}

// The folder holding bin/: the unpacked folder itself, or the single
// folder a package may wrap its tree in (CPack's top-level directory).
fs::path tree_root(const fs::path& unpacked) {
    std::error_code error;
    if (fs::exists(unpacked / "bin", error)) return unpacked;
    std::optional<fs::path> only;
    for (const auto& entry : fs::directory_iterator(unpacked, error)) {
        if (only || !entry.is_directory() || entry.is_symlink()) return unpacked;
        only = entry.path();
    }
    return only.value_or(unpacked);
}

// Replaces a small state file in one step. A failure only loses the
// bookkeeping; it is logged.
void write_small_file(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text << '\n';
        out.flush();
        if (!out) {
            logging::warn(log_target, "écriture de {} impossible", temporary.string());
            return;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) logging::warn(log_target, "écriture de {} : {}", path.string(), error.message());
}

// The two words of a state file, when it holds them.
std::optional<std::pair<std::string, std::string>> read_two_words(const fs::path& path) {
    std::ifstream in(path);
    std::string first;
    std::string second;
    if (!(in >> first >> second)) return std::nullopt;
    return std::pair{first, second};
}

// The pending version and its counted starts; an unreadable count is as if
// used up.
std::optional<std::pair<std::string, int>> read_pending(const Layout& layout) {
    const auto pending = read_two_words(layout.pending());
    if (!pending) return std::nullopt;
    int starts = max_unconfirmed_starts;
    try {
        starts = std::stoi(pending->second);
    } catch (const std::exception&) {
    }
    return std::pair{pending->first, starts};
}

// Puts back the database as it was before `failed` first migrated it, when
// it did. The migrated file's journals go first: rolled into the copy they
// would damage it.
Result<void> restore_database_before(const Layout& layout, std::string_view failed) {
    const fs::path copy = layout.database_before(failed);
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(copy, error))) return {};
    const fs::path live = layout.data_dir() / storage::backup::live_database_name;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const fs::path journal = live.string() + suffix;
        fs::remove(journal, error);
        if (error)
            return fail(Error(error.message()).context("suppression de " + journal.string()));
    }
    if (::rename(copy.c_str(), live.c_str()) != 0)
        return fail(os_error("remise en place de " + copy.string()));
    sync_dir(layout.data_dir());
    sync_dir(layout.databases_before());
    logging::warn(log_target, "base de données remise dans son état d'avant la version {}", failed);
    return {};
}

}  // namespace

Layout layout_for(const fs::path& data_dir) {
    return Layout{data_dir / "updates"};
}

std::optional<Version> linked_version(const fs::path& link) {
    const auto folder = linked_folder(link);
    if (!folder) return std::nullopt;
    auto version = parse_version(*folder);
    if (!version) return std::nullopt;
    return std::move(*version);
}

Result<void> install_package(const Layout& layout, const fs::path& package, const Version& version,
                             const InstallLimits& limits) {
    std::error_code error;
    fs::create_directories(layout.versions(), error);
    if (error) return fail(Error(error.message()).context(std::string(disk_error)));

    const fs::path final_dir = layout.versions() / version.text;
    if (linked_folder(layout.current()) == version.text && fs::is_directory(final_dir, error)) {
        logging::info(log_target, "version {} déjà installée", version.text);
        return {};
    }

    std::string pattern = (layout.versions() / (version.text + ".partial-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error("dossier " + pattern));
    const fs::path partial = pattern;
    // Until the switch, every failure only has to remove this folder.
    bool keep_partial = false;
    struct PartialGuard {
        const fs::path& path;
        const bool& keep;
        ~PartialGuard() {
            if (!keep) remove_tree(path);
        }
    } partial_guard{partial, keep_partial};

    if (auto extracted = archive::extract(package, partial, limits.extract); !extracted) {
        return fail(extracted.error());
    }
    const fs::path tree = tree_root(partial);
    if (auto healthy =
            health_check(Layout::program_in(tree), version.text, limits.health_check_timeout);
        !healthy) {
        return fail(healthy.error());
    }
    // Everything unpacked reaches the disk before a link names it.
    if (const int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::syncfs(fd);
        ::close(fd);
    }

    // A stale copy of the same version (an interrupted earlier install) is
    // replaced by this freshly checked one.
    const auto old_current = link_target(layout.current());
    const auto old_previous = link_target(layout.previous());
    if (fs::exists(fs::symlink_status(final_dir, error))) remove_tree(final_dir);
    if (::rename(tree.c_str(), final_dir.c_str()) != 0) {
        return fail(os_error("renommage de " + tree.string()));
    }
    if (tree != partial) remove_tree(partial);
    // The partial folder is gone; from now on a failure removes the new copy.
    const PartialGuard installed_guard{final_dir, keep_partial};
    sync_dir(layout.versions());

    // Relative targets: the data folder may move as a whole.
    const fs::path relative_target = fs::path("versions") / version.text;
    if (auto switched = replace_link(layout.current(), relative_target); !switched) {
        return fail(switched.error());
    }
    if (old_current) {
        if (auto kept = replace_link(layout.previous(), *old_current); !kept) {
            restore_link(layout.current(), old_current);
            restore_link(layout.previous(), old_previous);
            sync_dir(layout.root);
            return fail(kept.error());
        }
    }
    keep_partial = true;
    sync_dir(layout.root);
    logging::info(
        log_target, "version {} installée{}", version.text,
        old_current ? fmt::format(" (précédente : {})", old_current->filename().string()) : "");
    write_small_file(layout.pending(), version.text + " 0");
    // A new trial: a database copy kept by an earlier trial is out of date.
    remove_tree(layout.databases_before());
    remove_unused_copies(layout, limits.running_program);
    return {};
}

std::optional<fs::path> launch_target(const Layout& layout, const Version& running,
                                      const fs::path& self) {
    const auto target = link_target(layout.current());
    if (!target) return std::nullopt;
    const auto version = linked_version(layout.current());
    if (!version || !is_newer(*version, running)) return std::nullopt;

    // Only a copy this program installed: `versions/<name>`, relative, and
    // nothing on its way that anybody else could have written.
    const bool our_form = !target->is_absolute() && std::distance(target->begin(), target->end()) == 2 &&
                          *target->begin() == "versions" && target->filename() != ".." &&
                          target->filename() != ".";
    if (!our_form) {
        logging::warn(log_target, "mise à jour ignorée : le lien {} ne désigne pas une version installée ({})",
                      layout.current().string(), target->string());
        return std::nullopt;
    }
    const fs::path copy = layout.root / *target;
    if (auto trusted = trusted_code::check(layout.root.parent_path(), Layout::program_in(copy)); !trusted) {
        logging::warn(log_target, "mise à jour ignorée : {}", trusted.error().full());
        return std::nullopt;
    }
    std::error_code error;
    const fs::path program = fs::canonical(Layout::program_in(copy), error);
    if (error || !fs::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    const fs::path own = fs::canonical(self, error);
    if (!error && own == program) return std::nullopt;
    return program;
}

std::optional<fs::path> prepare_launch(const Layout& layout, const Version& running, const fs::path& self) {
    auto target = launch_target(layout, running, self);
    if (!target) return target;
    const auto pending = read_pending(layout);
    const auto version = linked_version(layout.current());
    if (!pending || !version || pending->first != version->text) return target;
    if (pending->second < max_unconfirmed_starts) return target;

    // Two starts never got to a window: back to the copy before it, on the
    // database as that copy left it.
    if (auto restored = restore_database_before(layout, version->text); !restored) {
        logging::error(log_target,
                       "retour à la version précédente refusé : la base migrée par la version {} "
                       "n'a pas pu être remplacée par sa copie d'avant la mise à jour ({})",
                       version->text, restored.error().full());
        return target;
    }
    const auto previous_target = link_target(layout.previous());
    const auto previous_version = linked_version(layout.previous());
    std::error_code ignored;
    if (previous_target) {
        if (auto restored = replace_link(layout.current(), *previous_target); !restored) {
            logging::error(log_target, "retour à la version précédente : {}", restored.error().full());
            return target;
        }
        fs::remove(layout.previous(), ignored);
    } else {
        fs::remove(layout.current(), ignored);
    }
    fs::remove(layout.pending(), ignored);
    sync_dir(layout.root);
    auto restored = launch_target(layout, running, self);
    const std::string restored_version =
        restored && previous_version ? previous_version->text : running.text;
    write_small_file(layout.rolled_back(), version->text + " " + restored_version);
    logging::warn(log_target, "la version {} n'a pas démarré {} fois : version {} rétablie", version->text,
                  max_unconfirmed_starts, restored_version);
    return restored;
}

bool on_trial(const Layout& layout, std::string_view running_version) {
    const auto pending = read_pending(layout);
    return pending && pending->first == running_version;
}

void count_start(const Layout& layout, std::string_view running_version) {
    const auto pending = read_pending(layout);
    if (!pending || pending->first != running_version) return;
    write_small_file(layout.pending(), fmt::format("{} {}", pending->first, pending->second + 1));
    logging::info(log_target, "version {} à l'essai : démarrage {} sur {}", running_version,
                  pending->second + 1, max_unconfirmed_starts);
}

Result<void> keep_database_before_migration(const Layout& layout, std::string_view running_version,
                                            const storage::Connection& connection) {
    if (!on_trial(layout, running_version)) return {};
    const fs::path copy = layout.database_before(running_version);
    std::error_code error;
    // An earlier start of this version kept it before migrating: that one
    // is the database the previous version left.
    if (fs::exists(fs::symlink_status(copy, error))) return {};
    if (auto kept = storage::backup::export_to(connection, copy); !kept) {
        return fail(std::move(kept.error())
                        .context(fmt::format(
                            "Mise à jour impossible : la copie de la base de données d'avant "
                            "la version {} n'a pas pu être écrite. Vérifiez l'espace libre "
                            "puis relancez Varnel Médical.",
                            running_version)));
    }
    logging::info(log_target, "base de données copiée avant sa migration par la version {}",
                  running_version);
    return {};
}

void remove_stale_database_copies(const Layout& layout) {
    const auto pending = read_pending(layout);
    std::error_code error;
    for (fs::directory_iterator entry(layout.databases_before(), error), end;
         !error && entry != end; entry.increment(error)) {
        if (pending && entry->path() == layout.database_before(pending->first)) continue;
        std::error_code removed;
        if (fs::remove_all(entry->path(), removed) > 0 && !removed) {
            logging::info(log_target, "copie de la base d'avant une mise à jour supprimée : {}",
                          entry->path().filename().string());
        }
    }
}

void confirm_started(const Layout& layout, std::string_view running_version) {
    const auto pending = read_two_words(layout.pending());
    if (!pending || pending->first != running_version) return;
    std::error_code error;
    fs::remove(layout.pending(), error);
    sync_dir(layout.root);
    logging::info(log_target, "version {} confirmée : démarrage complet", running_version);
    // No rollback can come any more: the copy kept for one goes.
    remove_tree(layout.databases_before());
}

std::optional<std::string> take_rollback_notice(const Layout& layout) {
    const auto rolled_back = read_two_words(layout.rolled_back());
    std::error_code error;
    fs::remove(layout.rolled_back(), error);
    if (!rolled_back) return std::nullopt;
    return fmt::format("La mise à jour vers la version {} n'a pas pu démarrer ; la version {} a été rétablie.",
                       rolled_back->first, rolled_back->second);
}

}  // namespace varnel::update
