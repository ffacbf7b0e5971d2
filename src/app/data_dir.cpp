/*
 * Works out where the data folder is, creates it or makes it private, and strips group and other
 * permissions from what lies inside. `data_dir` only builds a path, `prepare_data_dir` acts on the
 * folder itself, and `tighten_tree` walks its content. The mark file ties the last two together:
 * finding the folder open removes the mark, and its absence asks for the walk.
 */
#include "app/data_dir.hpp"

#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "util/logging.hpp"
#include "util/os_error.hpp"

namespace varnel::app {
namespace {

constexpr std::string_view log_target = "varnel_medical_lib::app::data_dir";
constexpr mode_t shared_bits = S_IRWXG | S_IRWXO;

Error data_dir_error(const std::filesystem::path& path, const std::string& what, std::string cause) {
    return Error(std::move(cause)).context(fmt::format("{} le dossier de données {}", what, path.string()));
}

}  // namespace

Result<std::filesystem::path> data_dir(const std::optional<std::string>& xdg_data_home,
                                       const std::optional<std::string>& home) {
    // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
    if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
        return std::filesystem::path(*xdg_data_home) / data_dir_name;
    }
    // An empty HOME counts as unset; joined as it is, it would give a path relative to the current
    // directory.
    if (!home || home->empty()) return fail("impossible de déterminer le répertoire de données");
    return std::filesystem::path(*home) / ".local" / "share" / data_dir_name;
}

void restrict_new_file_modes() { ::umask(S_IRWXG | S_IRWXO); }

Result<void> prepare_data_dir(const std::filesystem::path& path) {
    std::error_code error;
    // Looks at the name itself without following a link, so a link whose target is gone counts as
    // existing. It then fails at `stat` below instead of being handed to `create_directories`.
    const auto found = std::filesystem::symlink_status(path, error);
    if (!std::filesystem::exists(found)) {
        std::filesystem::create_directories(path, error);
        if (error) return fail(data_dir_error(path, "impossible de créer", os_error::describe(error)));
        // Explicit, in case this process did not restrict its umask.
        if (::chmod(path.c_str(), S_IRWXU) != 0) {
            return fail(data_dir_error(path, "impossible de protéger", os_error::describe(errno)));
        }
        return {};
    }
    // A link to a folder elsewhere is the doctor's own choice (another disk):
    // what it points to is checked like the folder itself.
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(data_dir_error(path, "impossible d'ouvrir", os_error::describe(errno)));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(data_dir_error(path, "impossible d'utiliser",
                                   "un fichier porte ce nom à la place du dossier"));
    }
    if ((info.st_mode & shared_bits) != 0) {
        // Keeps the owner's bits as they are and drops the rest: 0775 becomes 0700, 0570 becomes
        // 0500. chmod follows a link, so the folder it points to is the one changed.
        if (::chmod(path.c_str(), info.st_mode & S_IRWXU) != 0) {
            return fail(data_dir_error(path, "impossible de protéger", os_error::describe(errno)));
        }
        logging::info(log_target, "dossier de données rendu privé : {} (droits {:o} → {:o})",
                      path.string(), info.st_mode & 07777, info.st_mode & S_IRWXU);
        // Whatever lies inside may be loose too.
        std::filesystem::remove(path / private_mark_name, error);
    }
    return {};
}

std::size_t tighten_tree(const std::filesystem::path& root) {
    std::size_t tightened = 0;
    std::error_code error;
    // Does not descend into linked folders: only what lies inside is ours.
    std::filesystem::recursive_directory_iterator walk(
        root, std::filesystem::directory_options::skip_permission_denied, error);
    const std::filesystem::recursive_directory_iterator end;
    // An error ends the walk early; entries already tightened stay so and are still counted.
    while (!error && walk != end) {
        const auto& path = walk->path();
        struct stat info{};
        // lstat describes the entry itself, so links can be recognised and left out; chmod would
        // change their target, which may lie outside the tree.
        if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & shared_bits) != 0) {
            if (::chmod(path.c_str(), info.st_mode & S_IRWXU) == 0) {
                ++tightened;
            } else {
                logging::warn(log_target, "droits de {} non restreints : {}", path.string(),
                              os_error::describe(errno));
            }
        }
        // Moving on is what enters a folder, after its mode was changed; the owner's bits were
        // kept, so it can still be read. This overload reports through `error` instead of
        // throwing.
        walk.increment(error);
    }
    if (error) logging::warn(log_target, "parcours de {} : {}", root.string(), os_error::describe(error));
    if (tightened > 0) {
        logging::info(log_target, "{} élément(s) du dossier de données rendus privés", tightened);
    }
    return tightened;
}

}  // namespace varnel::app
