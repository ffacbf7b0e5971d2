/*
 * Finds the resource folder by testing two places relative to the program: `resource_dir` supplies
 * the program's path and `resource_dir_for` does the search.
 */
#include "app/resource_dir.hpp"

#include <system_error>

#include <fmt/format.h>

namespace varnel::app {

namespace fs = std::filesystem;

Result<fs::path> resource_dir_for(const fs::path& executable) {
    // Relative to what? The caller must resolve the program's path first.
    if (!executable.is_absolute()) {
        return fail(
            Error(fmt::format("chemin du programme non absolu : « {} »", executable.string()))
                .context(resource_dir_missing_message));
    }
    const fs::path bin = executable.parent_path();
    // For `/usr/bin/app` these are `/usr/share/varnel-medical`, then `/usr/bin/resources`.
    const fs::path candidates[] = {
        bin.parent_path() / "share" / "varnel-medical",
        bin / "resources",
    };
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The overload with an error code does not throw: a path that is missing or cannot be
        // examined counts as no folder, and the next one is tried.
        if (fs::is_directory(candidate, error)) return candidate;
    }
    return fail(
        Error(fmt::format("ni {} ni {} n'existe", candidates[0].string(), candidates[1].string()))
            .context(resource_dir_missing_message));
}

Result<fs::path> resource_dir() {
    std::error_code error;
    // The kernel's link is already absolute and free of symlinks.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail(Error(fmt::format("/proc/self/exe : {}", error.message()))
                        .context(resource_dir_missing_message));
    }
    return resource_dir_for(executable);
}

}  // namespace varnel::app
