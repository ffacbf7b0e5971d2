#pragma once

#include <filesystem>

#include "util/error.hpp"

// Whether a program kept in the data folder (an installed update, the speech
// engine's interpreter and script) is still the doctor's own code before it
// is run: nobody else may have been able to put or change anything on its way.
namespace varnel::trusted_code {

// Checks `path`, which must lie inside `root` (the data folder), component by
// component from `root` down, without following links out of `root`:
// - `root` and every component are owned by this user and not writable by
//   group or others;
// - a link whose target stays inside `root` is followed and its target
//   checked the same way;
// - a link out of `root` is accepted only as the last component, to a
//   regular file that, like every folder and link on its way from /, is
//   owned by root or this user and writable by nobody else (a venv's
//   interpreter, pointing at the system's Python or at one uv installed for
//   this user).
// Fails with a French sentence naming the offending path.
[[nodiscard]] Result<void> check(const std::filesystem::path& root, const std::filesystem::path& path);

// `check` for `folder` and for everything under it: a program reads more of
// its folder than its own file (a venv's site-packages, `.pth` files,
// `pyvenv.cfg`, the modules next to a script).
[[nodiscard]] Result<void> check_tree(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace varnel::trusted_code
