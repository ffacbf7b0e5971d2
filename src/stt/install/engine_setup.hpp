#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

// The installed speech engine's settings: which recognition model this build
// installs (build settings), and the record an installation leaves in the
// engine folder (`engine.json`): the model folder the engine loads and the
// figures of its self-test. The engine reads the same file.
namespace varnel::stt::install::engine_setup {

inline constexpr const char* record_name = "engine.json";

enum class ModelVariant { standard, light };

// "standard", "light".
[[nodiscard]] std::string_view variant_name(ModelVariant variant);
[[nodiscard]] std::optional<ModelVariant> parse_variant(std::string_view name);

struct ModelChoice {
    std::string repo;
    // The build setting when one is given, else "main" (the repository's
    // current revision, resolved and logged at download).
    std::string revision;
    // Folder of the repository holding the format this platform's engine loads.
    std::string subfolder;
};

[[nodiscard]] ModelChoice standard_model();
// Empty unless the build names a lighter French model.
[[nodiscard]] std::optional<ModelChoice> light_model();
[[nodiscard]] std::optional<ModelChoice> model_for(ModelVariant variant);

struct SelfTestFigures {
    double audio_seconds = 0;
    double compute_seconds = 0;

    // Seconds of compute per second of speech.
    [[nodiscard]] double seconds_per_second() const {
        return audio_seconds > 0 ? compute_seconds / audio_seconds : 0;
    }
    [[nodiscard]] bool slower_than_speech() const { return seconds_per_second() > 1.0; }
};

struct EngineRecord {
    ModelVariant variant = ModelVariant::standard;
    std::string model_repo;
    std::string model_commit;
    std::filesystem::path model_dir;
    SelfTestFigures self_test;
    std::string installed_at;  // RFC 3339
};

[[nodiscard]] nlohmann::ordered_json to_json(const EngineRecord& record);
[[nodiscard]] Result<EngineRecord> record_from_json(const nlohmann::json& json);

// Writes `<engine folder>/engine.json` atomically (temp file, fsync, rename).
[[nodiscard]] Result<void> write_record(const std::filesystem::path& engine_folder,
                                        const EngineRecord& record);
[[nodiscard]] Result<EngineRecord> read_record(const std::filesystem::path& engine_folder);

// The answer of `engine_status`:
// {"installed", "model": {"variant", "repo", "commit"} | null,
//  "self_test": {"seconds_per_second", "audio_seconds", "slower_than_speech"} | null,
//  "light_model_available": bool}
// "installed" has the same meaning as bootstrap_status's `sidecar_installed`.
[[nodiscard]] nlohmann::ordered_json engine_status(const std::filesystem::path& data_dir);

}  // namespace varnel::stt::install::engine_setup
