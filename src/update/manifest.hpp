#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/version.hpp"
#include "util/error.hpp"

// `latest.json` of the update server:
//   {"version": "0.1.7", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<Base64 of the .minisig>"}}}
namespace varnel::update {

// The platform key this build looks for in `platforms`.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view this_platform = "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view this_platform = "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view this_platform = "darwin-aarch64";
#else
#error "no update platform name for this target"
#endif

struct Package {
    std::string url;        // https only
    std::string signature;  // the text of the .minisig file
};

struct Manifest {
    Version version;
    std::string notes;     // empty when absent
    std::string pub_date;  // empty when absent; shown as it is
    // Absent when the release has nothing for `platform`.
    std::optional<Package> package;
};

// Reads the manifest and picks the package of `platform`. Anything missing
// or ill-typed that matters (version, url, signature) fails; unknown keys are
// ignored.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view json, std::string_view platform);

}  // namespace varnel::update
