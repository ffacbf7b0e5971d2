/*
 * Turns a shipped HTML page into the version for one report service and stores it in the data
 * folder. `render` checks the name, reads the whole page, filters it through `select_service` and
 * passes the result to `write_private_file`. That helper fills a temporary file and renames it
 * over the target, so a reader finds either the old page or the complete new one. The path is
 * returned only once the rename has succeeded.
 */
#include "commands/documents.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/text.hpp"

namespace varnel::commands::documents {
namespace {

namespace fs = std::filesystem;

std::string_view service_tag(Service service) {
    return service == Service::ovh ? "ovh" : "azure";
}

Error os_error(int code) {
    return Error(std::error_code(code, std::generic_category()).message());
}

// Writes `text` to `target` through a private temporary file renamed over it.
Result<void> write_private_file(const fs::path& target, std::string_view text) {
    // The temporary file sits beside the target, so the rename stays within one file system.
    // `mkstemp` fills in the X's of `name` in place and creates the file for its owner only
    // (0600).
    std::string name = target.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return fail(os_error(errno).context("create document"));
    // Callers build the error from `errno` before calling this, since `close` and `unlink` may
    // change it.
    auto cleanup = [&](Error error) -> Result<void> {
        ::close(fd);
        ::unlink(name.c_str());
        return fail(std::move(error));
    };
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take only part of the text, so the loop resumes at `written`; an interrupted
        // call is simply repeated.
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return cleanup(os_error(errno).context("write document"));
        }
        written += static_cast<std::size_t>(put);
    }
    // Synced before the rename, so the final name does not point to data still waiting to reach
    // the disk.
    if (::fsync(fd) != 0) return cleanup(os_error(errno).context("sync document"));
    // `cleanup` is not used from here on, as it would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(name.c_str());
        return fail(os_error(errno).context("close document"));
    }
    if (std::rename(name.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(name.c_str());
        return fail(os_error(code).context("rename document"));
    }
    return {};
}

}  // namespace

// With "a<!--ovh-->b<!--/ovh-->c", the opening marker is at 1, its text at 11, the closing marker
// at 12, and the search resumes at 23. For `ovh` the result is "abc", for `azure` "ac".
std::string select_service(std::string_view html, Service service) {
    std::string out;
    out.reserve(html.size());
    std::size_t at = 0;
    while (at < html.size()) {
        // The next opening marker of either service.
        std::size_t next = std::string_view::npos;
        Service found = Service::ovh;
        for (const Service candidate : {Service::ovh, Service::azure}) {
            const std::size_t position =
                html.find(fmt::format("<!--{}-->", service_tag(candidate)), at);
            // An absent marker gives `npos`, which is never smaller, so the earliest marker
            // present wins.
            if (position < next) {
                next = position;
                found = candidate;
            }
        }
        if (next == std::string_view::npos) break;
        const std::string open = fmt::format("<!--{}-->", service_tag(found));
        const std::string close = fmt::format("<!--/{}-->", service_tag(found));
        const std::size_t end = html.find(close, next + open.size());
        // `at` has not moved yet, so the tail appended after the loop still includes this opening
        // marker.
        if (end == std::string_view::npos) break;
        out.append(html.substr(at, next - at));
        if (found == service) out.append(html.substr(next + open.size(), end - next - open.size()));
        at = end + close.size();
    }
    out.append(html.substr(at));
    return out;
}

Result<fs::path> render(std::string_view name, const fs::path& resource_dir,
                        const fs::path& data_dir, Service service) {
    // The name becomes part of two paths below, so only an exact entry of `names` goes further;
    // "../aipd" stops here.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return fail(
            fmt::format("Document inconnu : « {} ».", text::to_valid_utf8(std::string(name))));
    }
    const fs::path source = resource_dir / "legal" / (std::string(name) + ".html");
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        return fail(fmt::format(
            "Document introuvable : {} manque dans l'installation. Réinstallez Varnel Médical.",
            text::quoted(source.string())));
    }
    const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return fail(fmt::format("Document illisible : {}.", text::quoted(source.string())));

    // The rendered page only says what the shipped one says, but it lives in
    // the data folder, which is the doctor's alone.
    const fs::path folder = data_dir / "documents";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return fail(
            Error(error.message())
                .context(fmt::format(
                    "Impossible de préparer le document : le dossier {} n'a pas pu être créé.",
                    text::quoted(folder.string()))));
    }
    // Replaces the mode instead of adding to it, because a folder that already existed may be open
    // more widely than 0700.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    const fs::path target = folder / (std::string(name) + ".html");
    if (auto written = write_private_file(target, select_service(html, service)); !written) {
        return fail(std::move(written.error())
                        .context(fmt::format("Impossible de préparer le document dans {}.",
                                             text::quoted(folder.string()))));
    }
    return target;
}

}  // namespace varnel::commands::documents
