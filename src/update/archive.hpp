#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.hpp"

// Unpacking an update package (.tar.gz) into a fresh folder.
namespace varnel::update::archive {

struct ExtractLimits {
    std::uint64_t max_total_bytes = 2ull << 30;
    std::uint64_t max_entries = 100'000;
};

// Unpacks `archive` into the existing empty folder `destination`. Accepts
// only regular files, folders and symbolic links whose target is relative
// and never goes up ("..") — so nothing can land outside `destination`.
// Entry names that are absolute or contain "..", hard links, devices and
// duplicate files are refused. Owners are not restored; a file is made
// 0755 when the archive marks it executable, 0644 otherwise. On failure
// `destination` may hold part of the tree: the caller removes it.
[[nodiscard]] Result<void> extract(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination,
                                   const ExtractLimits& limits);

}  // namespace varnel::update::archive
