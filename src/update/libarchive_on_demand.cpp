// libarchive, opened on first use (see util/on_demand_library.hpp): the
// functions the program calls, each calling libarchive's own. Only
// installing an update unpacks an archive.
// Hidden: with GTK's --export-dynamic they would otherwise be exported, and
// the library's calls to its own functions would come back through here.
#pragma GCC visibility push(hidden)
#include <archive.h>
#include <archive_entry.h>
#pragma GCC visibility pop

#include "util/on_demand_library.hpp"

// `&name` is the wrapper defined in this file, so `real` takes its pointer type from that
// declaration, while `#name` turns the same word into the symbol text to look up. Calls have to go
// through `real`: inside `archive_read_free`, a plain `archive_read_free(reader)` would call
// itself for ever.
#define VARNEL_LIBARCHIVE(name) varnel::on_demand::function<&name>(VARNEL_LIBARCHIVE_SONAME, #name)

extern "C" {

// Without the library no reader is made, and nothing else is reached.
struct archive* archive_read_new() {
    auto* real = VARNEL_LIBARCHIVE(archive_read_new);
    return real != nullptr ? real() : nullptr;
}

// ARCHIVE_FATAL is the lowest of libarchive's status codes, so a caller testing for ARCHIVE_OK, or
// for anything below ARCHIVE_WARN, takes its failure path.
int archive_read_free(struct archive* reader) {
    auto* real = VARNEL_LIBARCHIVE(archive_read_free);
    return real != nullptr ? real(reader) : ARCHIVE_FATAL;
}

int archive_read_support_filter_gzip(struct archive* reader) {
    auto* real = VARNEL_LIBARCHIVE(archive_read_support_filter_gzip);
    return real != nullptr ? real(reader) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* reader) {
    auto* real = VARNEL_LIBARCHIVE(archive_read_support_format_tar);
    return real != nullptr ? real(reader) : ARCHIVE_FATAL;
}

int archive_read_support_format_gnutar(struct archive* reader) {
    auto* real = VARNEL_LIBARCHIVE(archive_read_support_format_gnutar);
    return real != nullptr ? real(reader) : ARCHIVE_FATAL;
}

int archive_read_open_filename(struct archive* reader, const char* path, size_t block_size) {
    auto* real = VARNEL_LIBARCHIVE(archive_read_open_filename);
    return real != nullptr ? real(reader, path, block_size) : ARCHIVE_FATAL;
}

// Without the library `*entry` is left unwritten, so the status must be read before the entry.
// ARCHIVE_FATAL also differs from ARCHIVE_EOF: a loop over the entries cannot take the failure for
// the end of the archive.
int archive_read_next_header(struct archive* reader, struct archive_entry** entry) {
    auto* real = VARNEL_LIBARCHIVE(archive_read_next_header);
    return real != nullptr ? real(reader, entry) : ARCHIVE_FATAL;
}

// `block`, `size` and `offset` are likewise left unwritten on the fallback path.
int archive_read_data_block(struct archive* reader, const void** block, size_t* size, la_int64_t* offset) {
    auto* real = VARNEL_LIBARCHIVE(archive_read_data_block);
    return real != nullptr ? real(reader, block, size, offset) : ARCHIVE_FATAL;
}

// The fallback ignores `reader`, so it gives a message even for the null that `archive_read_new`
// returned. It is a literal joined at compile time, which needs VARNEL_LIBARCHIVE_SONAME to be a
// string literal too.
const char* archive_error_string(struct archive* reader) {
    auto* real = VARNEL_LIBARCHIVE(archive_error_string);
    return real != nullptr ? real(reader) : "bibliothèque libarchive (" VARNEL_LIBARCHIVE_SONAME ") introuvable";
}

// Zero matches none of the AE_IF* kinds: neither a regular file, a directory nor a link.
__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) {
    auto* real = VARNEL_LIBARCHIVE(archive_entry_filetype);
    return real != nullptr ? real(entry) : 0;
}

__LA_MODE_T archive_entry_perm(struct archive_entry* entry) {
    auto* real = VARNEL_LIBARCHIVE(archive_entry_perm);
    return real != nullptr ? real(entry) : 0;
}

la_int64_t archive_entry_size(struct archive_entry* entry) {
    auto* real = VARNEL_LIBARCHIVE(archive_entry_size);
    return real != nullptr ? real(entry) : 0;
}

const char* archive_entry_pathname(struct archive_entry* entry) {
    auto* real = VARNEL_LIBARCHIVE(archive_entry_pathname);
    return real != nullptr ? real(entry) : nullptr;
}

// Null is also libarchive's answer for an entry that is not a hard link, so it does not signal an
// error by itself.
const char* archive_entry_hardlink(struct archive_entry* entry) {
    auto* real = VARNEL_LIBARCHIVE(archive_entry_hardlink);
    return real != nullptr ? real(entry) : nullptr;
}

const char* archive_entry_symlink(struct archive_entry* entry) {
    auto* real = VARNEL_LIBARCHIVE(archive_entry_symlink);
    return real != nullptr ? real(entry) : nullptr;
}

}  // extern "C"
