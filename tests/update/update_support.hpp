#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>

#include "util/base64.hpp"

// Test packages and minisign key pairs, made with libarchive and Debian's
// minisign tool.
namespace varnel::test_support::update {

namespace fs = std::filesystem;

// Every file and folder under `dir`, relative, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored);
         it != fs::recursive_directory_iterator(); ++it) {
        names.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs a shell command line; its exit status (-1 when it did not end normally).
inline int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TarEntry {
    enum class Kind { file, directory, symlink, hardlink, fifo };
    std::string name;
    Kind kind = Kind::file;
    std::string content;  // file content, or link target
    int mode = 0644;
};

inline TarEntry file_entry(std::string name, std::string content, int mode = 0644) {
    return {std::move(name), TarEntry::Kind::file, std::move(content), mode};
}

// A program for the health check that prints `version`.
inline TarEntry program_entry(std::string_view version) {
    return file_entry("bin/varnel-medical", "#!/bin/sh\necho " + std::string(version) + "\n", 0755);
}

// The tree a release package holds, as the packaging lays it out.
inline std::vector<TarEntry> release_tree(std::string_view version) {
    return {{"bin", TarEntry::Kind::directory, "", 0755},
            program_entry(version),
            file_entry("bin/varnel-cli", "#!/bin/sh\nexit 0\n", 0755),
            {"share/varnel-medical", TarEntry::Kind::directory, "", 0755},
            file_entry("share/varnel-medical/notes.txt", "version " + std::string(version) + "\n")};
}

// Writes a gzip-compressed tar with exactly these entries (names as given).
inline void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
    struct archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_filename(writer, path.c_str());
    for (const auto& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        switch (item.kind) {
            case TarEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case TarEntry::Kind::directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            case TarEntry::Kind::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.content.c_str());
                break;
            case TarEntry::Kind::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(writer, entry);
        if (item.kind == TarEntry::Kind::file && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// A minisign key pair without password, made by the minisign tool.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;

    // The public key as the build configures it: Base64 of the .pub file.
    [[nodiscard]] std::string configured() const { return base64::encode(read_file(public_file)); }
};

inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
    KeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
    const int status = shell("minisign -G -W -p '" + pair.public_file.string() + "' -s '" +
                             pair.secret_file.string() + "' </dev/null >/dev/null 2>&1");
    if (status != 0) std::abort();
    return pair;
}

// The .minisig text for `file`; `legacy` asks for the "Ed" form that signs
// the file itself instead of its BLAKE2b digest. `trusted_comment`, when
// given, replaces minisign's own (as the release script writes it:
// "version:… platform:…").
inline std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                        const std::string& trusted_comment = "") {
    const fs::path signature = file.string() + ".minisig";
    const std::string comment = trusted_comment.empty() ? "" : " -t '" + trusted_comment + "'";
    const int status = shell(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                             key.secret_file.string() + "' -m '" + file.string() + "' -x '" +
                             signature.string() + "'" + comment + " </dev/null >/dev/null 2>&1");
    if (status != 0) std::abort();
    return read_file(signature);
}

}  // namespace varnel::test_support::update
