#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "stt/install/install_process.hpp"

// Whether the two servers an installation needs answer: the Python package
// index (the dependencies) and the model host (the recognition model). Asked
// directly after a step failed, so that the doctor is told which one could
// not be reached instead of a guess from a tool's wording.
//
// Threading: `probe` and `probe_both` block their caller for at most their
// limit; any thread may call them.
namespace varnel::stt::install::reachability {

inline constexpr std::string_view default_index = "https://pypi.org/simple";

// Which tool installs the dependencies: each has its own settings.
enum class Tool { uv, pip };

// The package index `tool` uses to install `requirements` from `working_dir`
// with the environment `env`, the way that tool picks it: an `--index-url`
// (or `-i`) line of the requirements file, then the tool's environment
// variable (UV_DEFAULT_INDEX, UV_INDEX_URL; PIP_INDEX_URL), then its
// configuration files (uv.toml, `[tool.uv]` of pyproject.toml; pip.conf),
// then the public index. Extra indexes (UV_INDEX, PIP_EXTRA_INDEX_URL) are
// only tried beside it and are left out.
[[nodiscard]] std::string package_index(Tool tool, const install_process::Environment& env,
                                        const std::filesystem::path& working_dir,
                                        const std::filesystem::path& requirements);

// The model host: HF_ENDPOINT when set and non-empty, else the public hub.
[[nodiscard]] std::string model_host(const install_process::Environment& env);

// `url` without its user and password, for messages.
[[nodiscard]] std::string shown_address(std::string_view url);

struct Probe {
    std::string url;
    // Empty when it cannot be asked (not an http or https address).
    std::optional<bool> answered;
    // Why it did not answer, in libcurl's words.
    std::string reason;
};

// Name resolution, TCP connection and, for https, the TLS handshake with the
// host of `url` (through the proxy the tools would use: https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY for https; http_proxy, HTTP_PROXY,
// all_proxy, ALL_PROXY for http; no_proxy or NO_PROXY, all taken from
// `env`). Nothing is sent beyond the handshake. Not answered when any part
// fails or the limit runs out.
[[nodiscard]] Probe probe(std::string_view url, const install_process::Environment& env,
                          std::chrono::milliseconds limit, std::stop_token stop = {});

struct Both {
    Probe index;
    Probe model_host;
};

// Both probes at once: the wait is that of the slower one.
[[nodiscard]] Both probe_both(const std::string& index_url, const std::string& model_host_url,
                              const install_process::Environment& env,
                              std::chrono::milliseconds limit, std::stop_token stop = {});

// What the probes found, in a few French lines for the technical details.
[[nodiscard]] std::string report(const Both& both);

}  // namespace varnel::stt::install::reachability
