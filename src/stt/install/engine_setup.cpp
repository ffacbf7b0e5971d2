/*
 * Turns the build's model settings into model choices, and keeps the record of an installed engine
 * as JSON on disk. to_json and record_from_json are two halves of one format, which write_record
 * and read_record carry to and from the engine folder. engine_status joins three sources: files
 * present under the data folder, the record, and the build settings. Failures come back as Result
 * values carrying a context, and a record that cannot be read only leaves null fields in the
 * status.
 */
#include "stt/install/engine_setup.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "stt/sidecar_layout.hpp"

// Build settings (CMake cache variables of the same names).
#ifndef VARNEL_MODEL_REPO
#define VARNEL_MODEL_REPO "bofenghuang/whisper-large-v3-french-distil-dec16"
#endif
#ifndef VARNEL_MODEL_REVISION
#define VARNEL_MODEL_REVISION ""
#endif
#ifndef VARNEL_MODEL_SUBFOLDER
#define VARNEL_MODEL_SUBFOLDER "ctranslate2"
#endif
#ifndef VARNEL_LIGHT_MODEL_REPO
#define VARNEL_LIGHT_MODEL_REPO ""
#endif
#ifndef VARNEL_LIGHT_MODEL_REVISION
#define VARNEL_LIGHT_MODEL_REVISION ""
#endif
#ifndef VARNEL_LIGHT_MODEL_SUBFOLDER
#define VARNEL_LIGHT_MODEL_SUBFOLDER "ctranslate2"
#endif

namespace varnel::stt::install::engine_setup {

namespace fs = std::filesystem;

namespace {

std::string revision_or_main(std::string_view configured) {
    return configured.empty() ? std::string("main") : std::string(configured);
}

// Takes the code as a value, so a caller can save errno before a cleanup call such as close
// overwrites it.
Error os_error(int code, std::string context) {
    return Error(std::generic_category().message(code)).context(std::move(context));
}

}  // namespace

std::string_view variant_name(ModelVariant variant) {
    return variant == ModelVariant::light ? "light" : "standard";
}

// The exact, case-sensitive inverse of variant_name. Both names are stored in engine.json, so
// renaming one makes existing records fail in record_from_json.
std::optional<ModelVariant> parse_variant(std::string_view name) {
    if (name == "standard") return ModelVariant::standard;
    if (name == "light") return ModelVariant::light;
    return std::nullopt;
}

ModelChoice standard_model() {
    return {VARNEL_MODEL_REPO, revision_or_main(VARNEL_MODEL_REVISION), VARNEL_MODEL_SUBFOLDER};
}

std::optional<ModelChoice> light_model() {
    const std::string_view repo = VARNEL_LIGHT_MODEL_REPO;
    // The repository alone decides whether a light model exists; without one, the revision and
    // subfolder settings are not looked at.
    if (repo.empty()) return std::nullopt;
    return ModelChoice{std::string(repo), revision_or_main(VARNEL_LIGHT_MODEL_REVISION),
                       VARNEL_LIGHT_MODEL_SUBFOLDER};
}

std::optional<ModelChoice> model_for(ModelVariant variant) {
    // standard_model() is wrapped so that both branches have the same type. Only the light variant
    // can come back empty.
    return variant == ModelVariant::light ? light_model() : std::optional(standard_model());
}

nlohmann::ordered_json to_json(const EngineRecord& record) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["variant"] = variant_name(record.variant);
    json["model_repo"] = record.model_repo;
    json["model_commit"] = record.model_commit;
    // The engine reads this key.
    json["model_dir"] = record.model_dir.string();
    json["self_test"] = {{"audio_seconds", record.self_test.audio_seconds},
                         {"compute_seconds", record.self_test.compute_seconds}};
    json["installed_at"] = record.installed_at;
    return json;
}

// Every key is required: at() throws on a missing one and get() on a wrong type, and both end in
// the same "illisible" error. Extra keys are ignored. A key added here must also be written by
// to_json, and records already on disk will lack it.
Result<EngineRecord> record_from_json(const nlohmann::json& json) {
    try {
        EngineRecord record;
        auto variant = parse_variant(json.at("variant").get<std::string>());
        if (!variant) return fail("variante de modèle inconnue");
        record.variant = *variant;
        record.model_repo = json.at("model_repo").get<std::string>();
        record.model_commit = json.at("model_commit").get<std::string>();
        record.model_dir = json.at("model_dir").get<std::string>();
        record.self_test.audio_seconds = json.at("self_test").at("audio_seconds").get<double>();
        record.self_test.compute_seconds = json.at("self_test").at("compute_seconds").get<double>();
        record.installed_at = json.at("installed_at").get<std::string>();
        return record;
    } catch (const nlohmann::json::exception& error) {
        return fail(Error(error.what()).context("engine.json illisible"));
    }
}

Result<void> write_record(const fs::path& engine_folder, const EngineRecord& record) {
    const fs::path final_path = engine_folder / record_name;
    // The temporary file sits beside the final one because rename cannot cross file systems. The
    // engine folder must already exist, since open creates only the file.
    const fs::path temp_path = engine_folder / (std::string(record_name) + ".tmp");
    const std::string text = to_json(record).dump(2) + "\n";
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error(errno, "write engine.json"));
    std::size_t offset = 0;
    while (offset < text.size()) {
        // write may accept only part of the text. With 300 bytes to write and 120 taken, offset
        // becomes 120 and the next call asks for the remaining 180.
        const ssize_t put = ::write(fd, text.data() + offset, text.size() - offset);
        if (put < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return fail(os_error(code, "write engine.json"));
        }
        offset += static_cast<std::size_t>(put);
    }
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // an incomplete file.
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(os_error(code, "write engine.json"));
    }
    ::close(fd);
    // rename replaces an earlier record in one step; until it succeeds, readers still find the old
    // one.
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        return fail(os_error(errno, "write engine.json"));
    }
    return {};
}

Result<EngineRecord> read_record(const fs::path& engine_folder) {
    std::ifstream in(engine_folder / record_name, std::ios::binary);
    if (!in) return fail("engine.json absent");
    try {
        return record_from_json(nlohmann::json::parse(in));
    } catch (const nlohmann::json::exception& error) {
        return fail(Error(error.what()).context("engine.json illisible"));
    }
}

nlohmann::ordered_json engine_status(const fs::path& data_dir) {
    std::error_code ignored;
    // Both the interpreter and the completion marker must be there, so a half-finished
    // installation does not count. The error_code overload does not throw, and a path that cannot
    // be examined counts as absent.
    const bool installed = fs::exists(stt::sidecar_layout::python(data_dir), ignored) &&
                           fs::exists(stt::sidecar_layout::install_complete(data_dir), ignored);
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["installed"] = installed;
    // Set to null first so that both keys are present in every answer, even when the engine is
    // installed but its record is unreadable.
    json["model"] = nullptr;
    json["self_test"] = nullptr;
    if (installed) {
        if (auto record = read_record(stt::sidecar_layout::folder(data_dir))) {
            json["model"] = {{"variant", variant_name(record->variant)},
                             {"repo", record->model_repo},
                             {"commit", record->model_commit}};
            // Without audio the ratio would be reported as 0, which reads as infinitely fast. With
            // 30 s of audio, 12 s of compute gives 0.4, and 45 s gives 1.5, slower than speech.
            if (record->self_test.audio_seconds > 0) {
                json["self_test"] = {
                    {"seconds_per_second", record->self_test.seconds_per_second()},
                    {"audio_seconds", record->self_test.audio_seconds},
                    {"slower_than_speech", record->self_test.slower_than_speech()}};
            }
        }
    }
    json["light_model_available"] = light_model().has_value();
    return json;
}

}  // namespace varnel::stt::install::engine_setup
