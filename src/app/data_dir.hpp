#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace varnel::app {

inline constexpr const char* data_dir_name = "VarnelMedical";
inline constexpr const char* database_file_name = "varnel.db";

// Where the database, audio and speech engine live: `$XDG_DATA_HOME/VarnelMedical`
// when XDG_DATA_HOME is an absolute path, `$HOME/.local/share/VarnelMedical`
// otherwise. Only computes the path; `prepare_data_dir` creates the folder.
[[nodiscard]] Result<std::filesystem::path> data_dir(const std::optional<std::string>& xdg_data_home,
                                                     const std::optional<std::string>& home);

// Patient data is the doctor's alone, whatever umask the session has (a
// practice often gives its users a shared group and umask 002): from this
// call on, everything this process creates has no group or other permission
// bits (folders 0700, files 0600), children included. The first thing `main`
// of each program does.
void restrict_new_file_modes();

// Creates the data folder (0700) with its missing parents when it does not
// exist, and takes group and other permissions off it when it does (and
// then forgets that its content was made private: `private_mark_name`). Fails
// with a French sentence naming the folder when it cannot be created, is not
// a folder, or cannot be made private.
[[nodiscard]] Result<void> prepare_data_dir(const std::filesystem::path& data_dir);

// Written in the data folder once everything in it was made private; its
// absence (a first start of this version, a folder found loose) asks for
// the whole walk of `tighten_tree`, which is long on a big speech engine.
inline constexpr const char* private_mark_name = ".private";

// Takes group and other permission bits off everything under `data_dir`
// (left by an earlier version or a looser umask). Links are neither followed
// nor changed. An entry that cannot be changed is logged and skipped.
// Returns how many entries were tightened.
std::size_t tighten_tree(const std::filesystem::path& data_dir);

}  // namespace varnel::app
