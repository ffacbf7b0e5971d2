#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "update/archive.hpp"
#include "update/version.hpp"
#include "util/error.hpp"

// Per-user installed copies of the program. The system copy (from the
// .deb, in /usr) belongs to root, so updates live in the data directory:
//
//   <data_dir>/updates/versions/<version>/   bin/varnel-medical, bin/varnel-cli, share/…
//   <data_dir>/updates/current  -> versions/<version>   the copy to run
//   <data_dir>/updates/previous -> versions/<version>   the one before, kept for rollback
//   <data_dir>/updates/downloads/                         packages being fetched
namespace varnel::update {

inline constexpr std::string_view program_name = "varnel-medical";

struct Layout {
    std::filesystem::path root;

    [[nodiscard]] std::filesystem::path versions() const { return root / "versions"; }
    [[nodiscard]] std::filesystem::path current() const { return root / "current"; }
    [[nodiscard]] std::filesystem::path previous() const { return root / "previous"; }
    [[nodiscard]] std::filesystem::path downloads() const { return root / "downloads"; }
    // The program inside an installed copy.
    [[nodiscard]] static std::filesystem::path program_in(const std::filesystem::path& copy) {
        return copy / "bin" / program_name;
    }
};

[[nodiscard]] Layout layout_for(const std::filesystem::path& data_dir);

// The version `link` (current or previous) points to, read from the folder
// name; nothing when the link is missing or not one of ours.
[[nodiscard]] std::optional<Version> linked_version(const std::filesystem::path& link);

struct InstallLimits {
    archive::ExtractLimits extract;
    std::chrono::milliseconds health_check_timeout{15'000};
};

// Installs a package whose signature was already checked: unpacks it into
// `versions/<version>.partial-XXXXXX`, runs its program with --version
// (which must print `version`), renames it to `versions/<version>`, points
// `current` at it and `previous` at the copy `current` pointed to, then
// removes the copies neither link names. Any failure leaves `current`,
// `previous` and the installed copies as they were.
[[nodiscard]] Result<void> install_package(const Layout& layout,
                                           const std::filesystem::path& package,
                                           const Version& version, const InstallLimits& limits);

// Which program to start instead of this one, if any: the program of
// `current` when its version is strictly newer than `running` and it is not
// this executable (`self`, as /proc/self/exe names it). When the system copy
// is as new or newer (the package manager upgraded it), nothing. Nothing
// either (logged) when `current` is not a relative `versions/<name>` link
// or the program is not the doctor's own code (`trusted_code::check` from
// the data folder down).
[[nodiscard]] std::optional<std::filesystem::path> launch_target(const Layout& layout,
                                                                 const Version& running,
                                                                 const std::filesystem::path& self);

}  // namespace varnel::update
