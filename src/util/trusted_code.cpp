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

Result<void> check_from(const fs::path& root, const fs::path& path, int links_left) {
    const auto relative = relative_inside(root, path);
    if (!relative) return fail(refused(path, "hors du dossier de données"));
    fs::path current = root;
    for (auto part = relative->begin(); part != relative->end(); ++part) {
        if (part->empty() || *part == ".") continue;
        current /= *part;
        struct stat info{};
        if (::lstat(current.c_str(), &info) != 0) return fail(refused(current, os_error::describe(errno)));
        if (!S_ISLNK(info.st_mode)) {
            if (auto own = check_own(current, info); !own) return own;
            continue;
        }
        // A link: only its owner could have written where it points.
        if (info.st_uid != ::geteuid()) return fail(refused(current, "lien d'un autre utilisateur"));
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) return fail(refused(current, os_error::describe(error)));
        const fs::path resolved = (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
        fs::path rest;
        for (auto next = std::next(part); next != relative->end(); ++next) rest /= *next;
        if (relative_inside(root, resolved)) {
            if (links_left == 0) return fail(refused(current, "trop de liens"));
            return check_from(root, rest.empty() ? resolved : resolved / rest, links_left - 1);
        }
        // Out of the folder: only the system's own file, as a venv's python is.
        if (!rest.empty()) return fail(refused(current, "lien vers un dossier hors du dossier de données"));
        struct stat outside{};
        if (::stat(current.c_str(), &outside) != 0) return fail(refused(current, os_error::describe(errno)));
        if (!S_ISREG(outside.st_mode) || outside.st_uid != 0 || (outside.st_mode & S_IWOTH) != 0) {
            return fail(refused(current, fmt::format("lien vers {}, qui n'est pas un fichier protégé du système",
                                                     resolved.string())));
        }
        return {};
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
    struct stat info{};
    if (::stat(normal_root.c_str(), &info) != 0) {
        return fail(refused(normal_root, os_error::describe(errno)).context("code refusé"));
    }
    if (auto own = check_own(normal_root, info); !own) return fail(std::move(own.error()).context("code refusé"));
    if (auto checked = check_from(normal_root, path, max_links); !checked) {
        return fail(std::move(checked.error()).context("code refusé"));
    }
    return {};
}

}  // namespace varnel::trusted_code
