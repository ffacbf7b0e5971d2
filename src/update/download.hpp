#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

// HTTPS transfers of the updater: the manifest into memory, the package
// into a file. Only https:// addresses are followed (redirects included) and
// the server's certificate is always checked.
namespace varnel::update::download {

struct Limits {
    // From the start of connecting until the whole answer is in.
    std::chrono::milliseconds timeout{60'000};
    // A larger answer is refused while it arrives.
    std::uint64_t max_bytes = 0;
    // Tests only: a PEM certificate authority to trust instead of the system's.
    std::optional<std::filesystem::path> ca_file;
};

// True for an absolute https:// address with a host.
[[nodiscard]] bool is_https_url(std::string_view url);

// The body of a 200 answer. Errors are French sentences for the doctor.
[[nodiscard]] Result<std::string> fetch_text(const std::string& url, const Limits& limits);

// Writes the body of a 200 answer into `target` (created or emptied). On
// failure `target` may hold part of it: the caller removes it.
[[nodiscard]] Result<std::uint64_t> fetch_to_file(const std::string& url,
                                                  const std::filesystem::path& target,
                                                  const Limits& limits);

}  // namespace varnel::update::download
