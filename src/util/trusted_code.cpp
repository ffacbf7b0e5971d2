#include "util/trusted_code.hpp"

#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/os_error.hpp"

namespace varnel::trusted_code {
namespace {

namespace fs = std::filesystem;

// Links followed inside the folder before giving up (a loop).
constexpr int max_links = 16;

Error refused(const fs::path& path, const std::string& why) {
    return Error(fmt::format("{} : {}", path.string(), why));
}

// Owned by this user and writable by nobody else.
Result<void> check_own(const fs::path& path, const struct stat& info) {
    if (info.st_uid != ::geteuid()) return fail(refused(path, "appartient à un autre utilisateur"));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(refused(path, "modifiable par d'autres utilisateurs"));
    }
    return {};
}

bool inside(const fs::path& root, const fs::path& path) {
    auto component = path.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;
        if (component == path.end() || *component != part) return false;
        ++component;
    }
    return true;
}

// The components of `path` under `root`, or nothing when it is not under it
// or climbs out with "..".
std::optional<fs::path> relative_inside(const fs::path& root, const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    if (!inside(root, normal)) return std::nullopt;
    const fs::path relative = normal.lexically_relative(root);
    for (const auto& part : relative) {
        if (part == "..") return std::nullopt;
    }
    return relative;
}

// Owned by root or by this user, and writable by nobody else. A folder
// anyone may write to is accepted only with the sticky bit (as /tmp), where
// nobody can rename or remove what another owns.
Result<void> check_root_or_own(const fs::path& path, const struct stat& info, bool is_last) {
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return fail(refused(path, "appartient à un autre utilisateur"));
    }
    const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && !is_last;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
        return fail(refused(path, "modifiable par d'autres utilisateurs"));
    }
    return {};
}

// A file outside the data folder that a link of ours leads to: every
// component from / down, and every link on the way, must be root's or this
// user's and writable by nobody else, and the end must be a regular file.
Result<void> check_outside(const fs::path& path, int links_left) {
    if (!path.is_absolute())
        return fail(refused(path, "chemin relatif hors du dossier de données"));
    fs::path current = "/";
    for (auto part = path.begin(); part != path.end(); ++part) {
        if (part->empty() || *part == "/" || *part == ".") continue;
        current /= *part;
        const bool is_last = std::next(part) == path.end();
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0)
            return fail(refused(current, os_error::describe(errno)));
        if (S_ISLNK(info.st_mode)) {
            // A link's own mode means nothing (always 0777): only who owns it.
            if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                return fail(refused(current, "lien d'un autre utilisateur"));
            }
            if (links_left == 0) return fail(refused(current, "trop de liens"));
            std::error_code error;
            const fs::path target = fs::read_symlink(current, error);
            if (error) return fail(refused(current, os_error::describe(error)));
            fs::path next =
                (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
            for (auto rest = std::next(part); rest != path.end(); ++rest) next /= *rest;
            return check_outside(next, links_left - 1);
        }
        if (auto trusted = check_root_or_own(current, info, is_last); !trusted) return trusted;
        if (is_last && !S_ISREG(info.st_mode)) {
            return fail(refused(current, "n'est pas un fichier ordinaire"));
        }
    }
    return {};
}

Result<void> check_from(const fs::path& root, const fs::path& path, int links_left) {
    const auto relative = relative_inside(root, path);
    if (!relative) return fail(refused(path, "hors du dossier de données"));
    fs::path current = root;
    for (auto part = relative->begin(); part != relative->end(); ++part) {
        if (part->empty() || *part == ".") continue;
        current /= *part;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0)
            return fail(refused(current, os_error::describe(errno)));
        if (!S_ISLNK(info.st_mode)) {
            if (auto own = check_own(current, info); !own) return own;
            continue;
        }
        // A link: only its owner could have written where it points.
        if (info.st_uid != ::geteuid())
            return fail(refused(current, "lien d'un autre utilisateur"));
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) return fail(refused(current, os_error::describe(error)));
        const fs::path resolved =
            (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
        fs::path rest;
        for (auto next = std::next(part); next != relative->end(); ++next) rest /= *next;
        if (relative_inside(root, resolved)) {
            if (links_left == 0) return fail(refused(current, "trop de liens"));
            return check_from(root, rest.empty() ? resolved : resolved / rest, links_left - 1);
        }
        // Out of the folder: only a file, as a venv's interpreter links to
        // the system's Python or to one uv installed for this user.
        if (!rest.empty())
            return fail(refused(current, "lien vers un dossier hors du dossier de données"));
        return check_outside(resolved, max_links);
    }
    return {};
}

}  // namespace

Result<void> check(const fs::path& root, const fs::path& path) {
    fs::path normal_root = root.lexically_normal();
    if (!normal_root.has_filename() && normal_root != normal_root.root_path()) {
        normal_root = normal_root.parent_path();
    }
    // The data folder itself may be a link the doctor made (to another disk):
    // what it leads to is checked.
    struct stat info {};
    if (::stat(normal_root.c_str(), &info) != 0) {
        return fail(refused(normal_root, os_error::describe(errno)).context("code refusé"));
    }
    if (auto own = check_own(normal_root, info); !own)
        return fail(std::move(own.error()).context("code refusé"));
    if (auto checked = check_from(normal_root, path, max_links); !checked) {
        return fail(std::move(checked.error()).context("code refusé"));
    }
    return {};
}

Result<void> check_tree(const fs::path& root, const fs::path& folder) {
    if (auto top = check(root, folder); !top) return top;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path& entry = walk->path();
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0) {
            return fail(refused(entry, os_error::describe(errno)).context("code refusé"));
        }
        if (S_ISLNK(info.st_mode)) {
            // Where it leads is checked as if it were run.
            if (auto linked = check(root, entry); !linked) return linked;
            continue;
        }
        if (auto own = check_own(entry, info); !own)
            return fail(std::move(own.error()).context("code refusé"));
    }
    if (error) return fail(refused(folder, os_error::describe(error)).context("code refusé"));
    return {};
}

}  // namespace varnel::trusted_code
