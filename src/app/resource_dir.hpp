#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace varnel::app {

inline constexpr const char* resource_dir_missing_message = "dossier des ressources introuvable";

// The folder of what ships beside the program (the speech engine's sources,
// a bundled uv), found from the executable's own location so that a tree
// works wherever it is unpacked (the .deb under /usr, an archive under the
// data folder):
//   <exe dir>/../share/varnel-medical   an installed tree
//   <exe dir>/resources                 the build tree, staged by CMake
// The first folder that exists wins; neither → an error naming both.
[[nodiscard]] Result<std::filesystem::path> resource_dir_for(
    const std::filesystem::path& executable);

// The same for the running program, located through /proc/self/exe.
[[nodiscard]] Result<std::filesystem::path> resource_dir();

}  // namespace varnel::app
