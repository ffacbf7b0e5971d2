#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace varnel::platform {
class AppHandle;
}

// Installs the speech-recognition engine: copies its Python sources from the
// resources into `<data dir>/sidecar`, then gets a Python 3.11 and a virtual
// environment with the engine's dependencies, either through `uv` (shipped in
// the resources or found on PATH) or through the system's own Python.
//
// Threading: everything here blocks until the child processes end (minutes
// for the dependencies). The command runs on the command pool; one run at a
// time per process.
namespace varnel::sidecar_installer {

inline constexpr std::string_view log_target = "varnel_medical_lib::sidecar_installer";
inline constexpr std::string_view progress_event = "sidecar-install-progress";

// Where the engine lives. Readiness checks use these too.
inline constexpr const char* sidecar_dir_name = "sidecar";
inline constexpr const char* sources_dir_name = "sidecar-src";
inline constexpr const char* uv_name = "uv";
inline constexpr const char* venv_python = ".venv/bin/python";
inline constexpr const char* entry_script = "main.py";
// Written as the very last step of a successful run, removed at the start
// of every run: without it the engine is not installed, whatever else exists.
inline constexpr const char* install_complete_marker = ".install-complete";
inline constexpr std::array<const char*, 5> source_files = {
    "main.py", "vad.py", "whisper_runner.py", "requirements.txt", "pyproject.toml"};

[[nodiscard]] std::filesystem::path sidecar_dir(const std::filesystem::path& data_dir);
// `<data dir>/sidecar/.venv/bin/python`
[[nodiscard]] std::filesystem::path interpreter_path(const std::filesystem::path& data_dir);
// `<data dir>/sidecar/main.py`
[[nodiscard]] std::filesystem::path entry_script_path(const std::filesystem::path& data_dir);
// `<data dir>/sidecar/.install-complete`
[[nodiscard]] std::filesystem::path install_marker_path(const std::filesystem::path& data_dir);

enum class InstallStep { CopySources, InstallPython, CreateVenv, InstallDeps, Done };

// The variant name: "CopySources", …
[[nodiscard]] std::string_view step_name(InstallStep step);

struct ProgressEvent {
    InstallStep step;
    std::string message;
};

// {"step": …, "message": …}, in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const ProgressEvent& event);

// "NAME=value" strings: the environment the children get, and whose PATH is
// searched for `uv` and Python.
using Environment = std::vector<std::string>;
[[nodiscard]] Environment current_environment();

// The first regular executable file called `name` in the PATH of `env`.
// Empty PATH entries (the current folder) are skipped.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                                const Environment& env);

// Where the tools come from, in this order of preference.
enum class ToolSource { bundled_uv, path_uv, system_python };

struct Toolchain {
    ToolSource source = ToolSource::system_python;
    // The `uv` to run; empty for the system Python (found at its own step).
    std::filesystem::path uv;
};

[[nodiscard]] Toolchain choose_toolchain(const std::filesystem::path& bundled_uv,
                                         const Environment& env);

// One line of a child's output as a progress message: control characters
// and surrounding blanks removed, invalid UTF-8 replaced, cut to a length a
// status line can show. Empty when nothing is left.
[[nodiscard]] std::string progress_line(std::string_view raw);

// Called with each line a child prints on stdout or stderr.
using LineSink = std::function<void(std::string_view line)>;

// Runs `uv` with exactly `arguments` in `working_dir`. Errors: "uv [...]"
// when it cannot be started, "uv [...] failed: {stderr}" when it does not
// exit with 0.
[[nodiscard]] Result<void> run_uv(const std::filesystem::path& uv,
                                  const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_dir, const Environment& env,
                                  const LineSink& on_line = {});

struct InstallPaths {
    // `uv` in the resource folder (it may not exist).
    std::filesystem::path bundled_uv;
    // The engine's sources (`sidecar-src` in the resource folder).
    std::filesystem::path sources;
    // `<data dir>/sidecar`.
    std::filesystem::path target;
};

// The whole installation, step by step, stopping at the first failure. Emits
// "sidecar-install-progress" for each step and for each line of the
// dependency installer's output.
[[nodiscard]] Result<void> install_sidecar(const InstallPaths& paths, platform::AppHandle& app,
                                           const Environment& env);

// The `install_sidecar` command: refuses to start while another run is in
// progress, then installs from the shell's resource folder into `data_dir`.
[[nodiscard]] Result<void> install_sidecar_command(platform::AppHandle& app,
                                                   const std::filesystem::path& data_dir,
                                                   const Environment& env = current_environment());

}  // namespace varnel::sidecar_installer
