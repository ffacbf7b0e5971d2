#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What went wrong with an engine installation, told to the doctor: a French
// diagnosis and what to do first, the tools' own output kept apart for the
// "Détails techniques" fold.
namespace varnel::stt::install::install_diagnosis {

enum class Kind {
    no_internet,
    index_unreachable,
    model_server_unreachable,
    disk_full,
    no_python,
    no_venv,
    corrupt_download,
    self_test_failed,
    deadline,
    stopped,
    other,
};

[[nodiscard]] std::string_view kind_name(Kind kind);

struct Diagnosis {
    Kind kind = Kind::other;
    std::string title;    // what happened, one French sentence
    std::string advice;   // what to do, French
    std::string details;  // the tools' output, as they printed it
};

// {"kind", "title", "advice", "details"}: the payload of the
// "sidecar-install-failure" event.
[[nodiscard]] nlohmann::ordered_json to_json(const Diagnosis& diagnosis);

// Free and needed bytes on the disk of a folder, for the "not enough space"
// diagnosis.
struct Space {
    std::uint64_t free = 0;
    std::uint64_t needed = 0;
};

// Free bytes for an unprivileged user on the file system holding `path` (or
// its nearest existing parent); empty when it cannot be known.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// Digits grouped by three with no-break spaces: "1 500".
[[nodiscard]] std::string french_number(std::uint64_t value);

// "1,4 Go", "640 Mo": sizes the way the screens show them.
[[nodiscard]] std::string french_size(std::uint64_t bytes);

[[nodiscard]] Diagnosis disk_full(Space space, std::string details);
[[nodiscard]] Diagnosis no_python(std::string details);
[[nodiscard]] Diagnosis no_venv(std::string details);
[[nodiscard]] Diagnosis model_download_failed(Kind kind, std::string details);
[[nodiscard]] Diagnosis self_test_failed(std::string details);
[[nodiscard]] Diagnosis deadline(std::chrono::minutes limit, std::string details);
[[nodiscard]] Diagnosis stopped();

[[nodiscard]] Diagnosis no_internet(std::string details);
[[nodiscard]] Diagnosis index_unreachable(std::string details);

// What was found by asking the package index and the model host directly
// after a failure: whether each answered (empty: not asked), and the lines
// that say so in the technical details.
struct Reachability {
    std::optional<bool> index;
    std::optional<bool> model_host;
    std::string report;
};

// The failed steps that go over the network: fetching Python (uv downloads
// it from its own source, not from the package index), and installing the
// dependencies from the package index.
enum class NetworkStep { python, dependencies };

// A failed network step read with what the probe found. A full disk is read
// from the output first. Neither server answering means no Internet at all;
// the index alone silent while the model host answers means the index cannot
// be reached. Otherwise the tool's output is read as `from_tool_output`
// does, except that it cannot mean "no Internet" once a server answered.
// `output` is kept whole in the details, the probe's report after it.
[[nodiscard]] Diagnosis from_network_failure(NetworkStep step, std::string_view output,
                                             std::optional<std::uint64_t> free_now,
                                             const Reachability& reachability);

// A model download that could not reach its server (`no_internet` or
// `model_server_unreachable`), read again with what the probe found: neither
// server answering is no Internet; either one answering puts the fault on the
// model host. Other diagnoses are returned as they are.
[[nodiscard]] Diagnosis model_download_checked(Diagnosis transfer,
                                               const Reachability& reachability);

// Reads a failed tool's output (uv, pip, venv) the way a technician would:
// a name that does not resolve means no Internet at all, a refused or failed
// fetch from the package index means the index cannot be reached, "No space
// left on device" a full disk. Anything else is `other`.
[[nodiscard]] Diagnosis from_tool_output(std::string_view output,
                                         std::optional<std::uint64_t> free_now);

}  // namespace varnel::stt::install::install_diagnosis
