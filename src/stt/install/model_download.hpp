#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "stt/install/install_diagnosis.hpp"
#include "util/error.hpp"

// Downloads the speech-recognition model from a model hub over its HTTP API:
// `<endpoint>/api/models/<repo>/revision/<rev>?blobs=true` lists the files
// with their sizes and checksums, `<endpoint>/<repo>/resolve/<commit>/<file>`
// serves each file (with `Range` to resume a cut transfer). Every file is
// checked against the hub's checksum before it is kept: the SHA-256 of large
// (LFS) files, the Git blob hash of the small ones.
//
// Threading: blocks its caller for the whole download; `limits.stop` may be
// requested from another thread.
namespace varnel::stt::install::model_download {

inline constexpr std::string_view log_target = "varnel_medical_lib::stt::install::model_download";
inline constexpr std::string_view default_endpoint = "https://huggingface.co";

struct ModelSource {
    // "https://huggingface.co", or HF_ENDPOINT. Plain http only to this machine.
    std::string endpoint{default_endpoint};
    std::string repo;      // "owner/name"
    std::string revision;  // a branch, a tag or a commit
    // Only the files under this folder of the repository ("ctranslate2");
    // empty for all.
    std::string subfolder;
};

struct RemoteFile {
    std::string path;  // relative to the repository root
    std::uint64_t size = 0;
    std::optional<std::string> sha256;    // large files
    std::optional<std::string> git_sha1;  // small files: the Git blob id
};

struct Listing {
    std::string commit;
    std::vector<RemoteFile> files;  // only those under the subfolder
};

// A failure and what the doctor is told about it.
struct Failure {
    Error error;
    install_diagnosis::Diagnosis diagnosis;
};
template <typename T>
using Outcome = std::expected<T, Failure>;

struct Limits {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::stop_token stop;
    // A transfer slower than `low_speed_bytes` per second for this long is cut
    // (and resumed).
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes = 1000;
    std::chrono::seconds connect_timeout{20};
    // Transfers tried per file after a cut before giving up.
    int attempts = 4;
    // Room kept free on the disk beyond the model itself.
    std::uint64_t spare_bytes = 100'000'000;
};

// Bytes of the model done so far and in all; called a few times a second.
using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What the doctor is told for a transfer that did not complete (a libcurl
// code): a name that does not resolve is no Internet at all, anything else a
// server that cannot be reached.
[[nodiscard]] install_diagnosis::Kind kind_of_transfer_error(int curl_code);

// The endpoint a process uses: HF_ENDPOINT when set and non-empty, else the
// public hub. Refused when neither HTTPS nor plain HTTP to a loopback address.
[[nodiscard]] Result<std::string> endpoint_from(std::optional<std::string> hf_endpoint);

// Whether `relative` is a safe relative file path (no "..", no absolute path,
// no empty or "." component, no backslash, no control character).
[[nodiscard]] bool is_safe_relative_path(std::string_view relative);

// Where a model's files go: `<models_root>/<owner>--<name>/<commit>`.
[[nodiscard]] std::filesystem::path model_folder(const std::filesystem::path& models_root,
                                                 std::string_view repo, std::string_view commit);

[[nodiscard]] Outcome<Listing> list_files(const ModelSource& source, const Limits& limits);

struct Downloaded {
    std::string commit;
    // The folder to give the engine: the model folder's subfolder.
    std::filesystem::path model_dir;
    std::uint64_t bytes = 0;
};

// Lists, checks the disk space, then downloads every file missing from the
// model folder (resuming `.part` files left by a cut), checks each one and
// marks the folder complete. A folder already complete is only listed.
[[nodiscard]] Outcome<Downloaded> download_model(const ModelSource& source,
                                                 const std::filesystem::path& models_root,
                                                 const Limits& limits,
                                                 const ProgressSink& progress = {});

// Checksums of a file on disk, lower-case hex; empty when it cannot be read.
[[nodiscard]] std::string file_sha256(const std::filesystem::path& path);
[[nodiscard]] std::string file_git_sha1(const std::filesystem::path& path);

}  // namespace varnel::stt::install::model_download
