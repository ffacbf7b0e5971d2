#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace varnel::app {

inline constexpr const char* data_dir_name = "VarnelMedical";
inline constexpr const char* database_file_name = "varnel.db";

// Where the database, audio and speech engine live: `$XDG_DATA_HOME/VarnelMedical`
// when XDG_DATA_HOME is an absolute path, `$HOME/.local/share/VarnelMedical`
// otherwise. Only computes the path; the folder is created when the database
// is opened.
[[nodiscard]] Result<std::filesystem::path> data_dir(const std::optional<std::string>& xdg_data_home,
                                                     const std::optional<std::string>& home);

}  // namespace varnel::app
