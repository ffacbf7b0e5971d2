#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/install.hpp"
#include "update/manifest.hpp"
#include "util/error.hpp"

// Signed software updates: asking the update server whether a newer version
// exists, and fetching, checking and installing it.
namespace varnel::update {

inline constexpr std::string_view manifest_path = "/api/updater/latest.json";

struct UpdateConfig {
    // HTTPS base URL of the update server; empty: updates are off.
    std::string server;
    // Base64 of the maker's minisign `.pub` file; empty: updates are off.
    std::string public_key;
    // The version of this program.
    std::string running_version;
    std::string platform{this_platform};
    std::filesystem::path data_dir;
    // Tests only: a PEM certificate authority to trust instead of the system's.
    std::optional<std::filesystem::path> ca_file;

    std::chrono::milliseconds manifest_timeout{30'000};
    std::chrono::milliseconds package_timeout{15 * 60'000};
    std::uint64_t max_manifest_bytes = 1ull << 20;
    std::uint64_t max_package_bytes = 512ull << 20;
    InstallLimits install;

    // The settings this program was built with (server, key, version).
    [[nodiscard]] static UpdateConfig built_in(std::filesystem::path data_dir);
    [[nodiscard]] bool enabled() const { return !server.empty() && !public_key.empty(); }
    // `server` without trailing slashes, then `manifest_path`.
    [[nodiscard]] std::string manifest_url() const;
};

struct AvailableUpdate {
    Version version;
    std::string notes;
    std::string pub_date;
};

// {"available": false} or {"available": true, "version", "notes", "pub_date"}.
[[nodiscard]] nlohmann::ordered_json to_json(const std::optional<AvailableUpdate>& update);

// Asks the server for its latest release. Nothing when updates are off,
// when the release is not strictly newer than the running version, or when
// it has no package for this platform.
[[nodiscard]] Result<std::optional<AvailableUpdate>> check_for_update(const UpdateConfig& config);

// Fetches the manifest again, refuses a release that is not strictly newer,
// downloads the package into `updates/downloads`, checks its signature
// against the built-in key before anything else is done with it, then
// installs it (see `install_package`). The download is removed in every
// case. Returns the installed version; the caller restarts the program.
// One install at a time: a second call meanwhile is refused.
[[nodiscard]] Result<Version> install_update(const UpdateConfig& config);

}  // namespace varnel::update
