#pragma once

#include <filesystem>

// Where the installed speech-recognition engine lives under the data directory.
namespace varnel::stt::sidecar_layout {

[[nodiscard]] inline std::filesystem::path folder(const std::filesystem::path& data_dir) {
    return data_dir / "sidecar";
}

// The interpreter of the engine's virtual environment.
[[nodiscard]] inline std::filesystem::path python(const std::filesystem::path& data_dir) {
    return folder(data_dir) / ".venv" / "bin" / "python";
}

// The engine's entry script.
[[nodiscard]] inline std::filesystem::path entry_script(const std::filesystem::path& data_dir) {
    return folder(data_dir) / "main.py";
}

// Written by the installer as its very last step: without it the engine may
// be half installed.
[[nodiscard]] inline std::filesystem::path install_complete(const std::filesystem::path& data_dir) {
    return folder(data_dir) / ".install-complete";
}

}  // namespace varnel::stt::sidecar_layout
