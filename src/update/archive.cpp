/*
 * Unpacks a gzip-compressed tar into a folder by walking its entries once, in archive order. For
 * each entry, extract() checks the name, creates missing parents, then makes a folder, a file or a
 * symbolic link. File contents go through write_file(), which shares one running byte total across
 * the whole archive so that the size limit applies to the sum. The first refusal or error ends the
 * walk, leaving what was already written in place. Errors carry a technical detail wrapped in a
 * French sentence.
 */
#include "update/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::update::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view refused = "Mise à jour refusée : paquet non conforme.";
constexpr std::string_view corrupt = "Mise à jour refusée : paquet endommagé.";

struct ReaderFree {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};

// Owns one descriptor and closes it on every return path of write_file(). It must not be copied:
// both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Error refusal(std::string detail) {
    return Error(std::move(detail)).context(std::string(refused));
}

// The entry name as a relative path without "." parts. Nothing for names
// that are empty, absolute or go up.
std::optional<fs::path> safe_relative(const char* name) {
    // A null name can come from libarchive, and building a path from it would be undefined
    // behaviour.
    if (name == nullptr || *name == '\0') return std::nullopt;
    const fs::path path(name);
    if (path.is_absolute() || path.has_root_name()) return std::nullopt;
    fs::path clean;
    for (const auto& part : path) {
        if (part == "..") return std::nullopt;
        // A trailing slash yields an empty last part, so "./app/./bin/" becomes "app/bin". The
        // name "./" leaves an empty path, which is still a valid result: the caller must tell it
        // apart from nothing.
        if (part.empty() || part == ".") continue;
        clean /= part;
    }
    return clean;
}

// A link target that can only point inside the folder of the link.
bool safe_link_target(const char* target) {
    if (target == nullptr || *target == '\0' || *target == '/') return false;
    for (const auto& part : fs::path(target)) {
        // Stricter than resolving the path: "lib/../x" is refused although it would stay inside,
        // while "libx.so.1" passes.
        if (part == "..") return false;
    }
    return true;
}

// Copies the data of the reader's current entry into a new file. It must run right after that
// entry's header was read, and it adds to the caller's `total`.
Result<void> write_file(struct archive* reader, const fs::path& path, bool executable,
                        la_int64_t declared_size, std::uint64_t& total,
                        const ExtractLimits& limits) {
    // The sign is tested first because a negative size cast to unsigned would become huge. This
    // looks at one file's announced size, before anything is created; the real bytes are counted
    // below.
    if (declared_size < 0 || static_cast<std::uint64_t>(declared_size) > limits.max_total_bytes) {
        return fail(refusal(fmt::format("fichier trop volumineux : {}", path.filename().string())));
    }
    // Never through a link, never over something already there.
    Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  executable ? 0700 : 0600)};
    if (out.fd < 0) {
        // O_EXCL makes open() fail with EEXIST for a link too, even a dangling one, so a second
        // entry of the same name ends here whatever the first one was.
        if (errno == EEXIST)
            return fail(refusal(fmt::format("entrée en double : {}", path.string())));
        return fail(Error(std::strerror(errno))
                        .context("Mise à jour impossible : écriture sur le disque."));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written_end = 0;
    while (true) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        // Warnings are negative codes as well but still deliver data; only results worse than
        // ARCHIVE_WARN stop the copy.
        if (status < ARCHIVE_WARN)
            return fail(Error(archive_error_string(reader) ? archive_error_string(reader) : "?")
                            .context(std::string(corrupt)));
        // Counted before writing, so the block that crosses the limit never reaches the disk.
        total += size;
        if (total > limits.max_total_bytes) return fail(refusal("contenu trop volumineux"));
        // Blocks of a sparse file may skip ahead: after 4096 bytes at offset 0, a block at offset
        // 12288 needs a seek, and the gap reads back as zeros. Contiguous blocks need none.
        if (offset != written_end && ::lseek(out.fd, offset, SEEK_SET) < 0) {
            return fail(Error(std::strerror(errno))
                            .context("Mise à jour impossible : écriture sur le disque."));
        }
        const auto* bytes = static_cast<const char*>(block);
        std::size_t left = size;
        while (left > 0) {
            const ssize_t put = ::write(out.fd, bytes, left);
            // A signal may interrupt write() before it takes a byte, and a write may be short. The
            // loop retries or advances until the block is done.
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                return fail(Error(std::strerror(errno))
                                .context("Mise à jour impossible : écriture sur le disque."));
            }
            bytes += put;
            left -= static_cast<std::size_t>(put);
        }
        written_end = offset + static_cast<la_int64_t>(size);
    }
    // A sparse file may end in a hole: it still gets its full size.
    if (::ftruncate(out.fd, std::max(written_end, declared_size)) != 0 || ::fsync(out.fd) != 0) {
        return fail(Error(std::strerror(errno))
                        .context("Mise à jour impossible : écriture sur le disque."));
    }
    // Runnable by the doctor, and by nobody else whatever the package says.
    if (::fchmod(out.fd, executable ? 0700 : 0600) != 0) {
        return fail(Error(std::strerror(errno))
                        .context("Mise à jour impossible : écriture sur le disque."));
    }
    return {};
}

}  // namespace

Result<void> extract(const fs::path& archive_path, const fs::path& destination,
                     const ExtractLimits& limits) {
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    // Out of memory, or libarchive missing (logged).
    if (!reader) return fail("Mise à jour impossible : le lecteur d'archives n'a pas pu démarrer.");
    // Only gzip and the tar formats are enabled, so libarchive does not recognise other
    // containers.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        const char* detail = archive_error_string(reader.get());
        return fail(Error(detail ? detail : "?").context(std::string(corrupt)));
    }

    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    std::error_code error;
    while (true) {
        struct archive_entry* entry = nullptr;
        // Also skips whatever data of the previous entry was not read, such as that of a folder or
        // link.
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
            const char* detail = archive_error_string(reader.get());
            return fail(Error(detail ? detail : "?").context(std::string(corrupt)));
        }
        // Counts every header, the root folder included. With a limit of 100000, the 100001st
        // entry is refused before its name is looked at.
        if (++entries > limits.max_entries) return fail(refusal("trop d'entrées"));

        const char* name = archive_entry_pathname(entry);
        const auto relative = safe_relative(name);
        if (!relative) return fail(refusal(fmt::format("chemin refusé : {}", name ? name : "")));
        // Tested before the type switch, because a hard link is marked by its link field and not
        // by a file type of its own.
        if (archive_entry_hardlink(entry) != nullptr) {
            return fail(refusal(fmt::format("lien physique refusé : {}", name)));
        }
        const fs::path target = destination / *relative;
        if (relative->empty()) continue;  // the root folder itself ("./")

        // Parents of a file may be missing from the listing.
        fs::create_directories(target.parent_path(), error);
        if (error)
            return fail(
                Error(error.message()).context("Mise à jour impossible : écriture sur le disque."));

        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                fs::create_directories(target, error);
                // create_directories() accepts a link that leads to a folder, so a folder entry
                // following a link of the same name is caught by this second test.
                if (error || fs::is_symlink(target)) {
                    return fail(refusal(fmt::format("dossier refusé : {}", name)));
                }
                // Keeps the owner able to add later entries below it, whatever mode the archive
                // gives.
                fs::permissions(target, fs::perms(0700), error);
                break;
            case AE_IFREG: {
                // One execute bit for owner, group or others is enough: 0644 gives 0600, while
                // 0755 and 0010 both give 0700.
                const bool executable = (archive_entry_perm(entry) & 0111) != 0;
                if (auto written = write_file(reader.get(), target, executable,
                                              archive_entry_size(entry), total, limits);
                    !written) {
                    return written;
                }
                break;
            }
            case AE_IFLNK: {
                const char* link = archive_entry_symlink(entry);
                if (!safe_link_target(link)) {
                    return fail(refusal(fmt::format("lien vers l'extérieur refusé : {} -> {}", name,
                                                    link ? link : "")));
                }
                // symlink() never replaces an existing name, so a duplicate fails here with
                // EEXIST.
                if (::symlink(link, target.c_str()) != 0) {
                    return fail(refusal(
                        fmt::format("lien impossible : {} ({})", name, std::strerror(errno))));
                }
                break;
            }
            default:
                return fail(refusal(fmt::format("type d'entrée refusé : {}", name)));
        }
    }
    return {};
}

}  // namespace varnel::update::archive
