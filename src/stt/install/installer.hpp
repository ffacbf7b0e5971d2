#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stt/install/engine_setup.hpp"
#include "stt/install/install_diagnosis.hpp"
#include "stt/install/install_process.hpp"
#include "stt/install/model_download.hpp"
#include "util/error.hpp"

namespace varnel::platform {
class AppHandle;
}

// Installs the speech-recognition engine: its Python sources from the
// resources, a Python 3.11 virtual environment with its dependencies (through
// `uv`, shipped in the resources or found on PATH, or the system's own
// Python), the recognition model, and a self-test of the result.
//
// Everything is built in a new folder beside the installed engine
// (`sidecar.new`) and swapped in by a rename only once the self-test passed:
// until then the engine already installed stays as it is and keeps working.
// (A virtual environment survives the rename: its interpreter finds its
// `pyvenv.cfg` and packages relative to its own path, and the engine is
// always started as `<folder>/.venv/bin/python <folder>/main.py`.)
//
// Threading: an installation blocks its caller (minutes: the dependencies and
// the model); the command runs on the command pool, one run at a time per
// process. `stop_running` may be called from any thread.
namespace varnel::stt::install::installer {

inline constexpr std::string_view log_target = "varnel_medical_lib::stt::install::installer";
inline constexpr std::string_view progress_event = "sidecar-install-progress";
// Payload: install_diagnosis::to_json, sent just before the command fails.
inline constexpr std::string_view failure_event = "sidecar-install-failure";

inline constexpr const char* sources_dir_name = "sidecar-src";
inline constexpr const char* uv_name = "uv";
inline constexpr const char* venv_python = ".venv/bin/python";
inline constexpr const char* entry_script = "main.py";
inline constexpr const char* install_complete_marker = ".install-complete";
inline constexpr std::array<const char*, 5> source_files = {
    "main.py", "vad.py", "whisper_runner.py", "requirements.txt", "pyproject.toml"};

// `<data dir>/sidecar`: the installed engine.
[[nodiscard]] std::filesystem::path sidecar_dir(const std::filesystem::path& data_dir);
// `<data dir>/sidecar.new`: where a run builds the next engine.
[[nodiscard]] std::filesystem::path staging_dir(const std::filesystem::path& data_dir);
// `<data dir>/sidecar.previous`: the engine a run replaced, removed by the next run.
[[nodiscard]] std::filesystem::path previous_dir(const std::filesystem::path& data_dir);
// `<data dir>/models`: downloaded recognition models, shared by installations.
[[nodiscard]] std::filesystem::path models_dir(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path interpreter_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path entry_script_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path install_marker_path(const std::filesystem::path& data_dir);

enum class InstallStep {
    CopySources,
    InstallPython,
    CreateVenv,
    InstallDeps,
    DownloadModel,
    SelfTest,
    Done
};

// The variant name: "CopySources", …
[[nodiscard]] std::string_view step_name(InstallStep step);

struct ProgressEvent {
    InstallStep step;
    std::string message;
};

// {"step": …, "message": …}, in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const ProgressEvent& event);

using install_process::current_environment;
using install_process::Environment;
using install_process::find_on_path;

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

// "Téléchargement du modèle de reconnaissance… 640 / 1 500 Mo".
[[nodiscard]] std::string download_message(std::uint64_t done, std::uint64_t total);
// "Moteur prêt · 0,3 s de calcul par seconde de parole".
[[nodiscard]] std::string ready_message(const engine_setup::SelfTestFigures& figures);

struct InstallPaths {
    // `uv` in the resource folder (it may not exist).
    std::filesystem::path bundled_uv;
    // The engine's sources (`sidecar-src` in the resource folder).
    std::filesystem::path sources;
    // The self-test's recording and the text said in it.
    std::filesystem::path sample_wav;
    std::filesystem::path sample_text;
    std::filesystem::path data_dir;
};

struct Options {
    engine_setup::ModelVariant variant = engine_setup::ModelVariant::standard;
    // The model to install; by default the build's model of `variant`.
    std::optional<engine_setup::ModelChoice> model;
    // The whole run, children and downloads included, ends at this limit.
    std::chrono::milliseconds overall_limit{std::chrono::minutes(120)};
    model_download::Limits download;
    // Disk space the dependencies need in the data folder's file system.
    std::uint64_t dependencies_bytes = 1'500'000'000;
    double min_word_share = 0.5;
    // How long, after a network step failed, the package index and the model
    // host are given to answer (both are asked at once).
    std::chrono::milliseconds probe_limit{std::chrono::seconds(5)};
    std::stop_token stop;
};

struct Failure {
    Error error;
    install_diagnosis::Diagnosis diagnosis;
};

// The whole installation, step by step, stopping at the first failure. Emits
// "sidecar-install-progress" for each step, each line of the dependency
// installer's output and the model download's progress.
[[nodiscard]] std::expected<engine_setup::EngineRecord, Failure> install_sidecar(
    const InstallPaths& paths, platform::AppHandle& app, const Environment& env,
    const Options& options);

// The `install_sidecar` command: refuses to start while another run is in
// progress, installs from the shell's resource folder into `data_dir`, and on
// failure emits "sidecar-install-failure" with the diagnosis before returning
// the error. `model` is "standard" (default) or "light".
[[nodiscard]] Result<void> install_sidecar_command(platform::AppHandle& app,
                                                   const std::filesystem::path& data_dir,
                                                   const std::optional<std::string>& model = {},
                                                   const Environment& env = current_environment(),
                                                   Options options = {});

// Asks a run in progress to stop: its children (and theirs) are ended and the
// download cut; the installed engine stays as it was. For quitting.
void stop_running();

}  // namespace varnel::stt::install::installer
