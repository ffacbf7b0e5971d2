/*
 * Downloads a speech-recognition model from a hub-style HTTP server into a local folder named
 * after the repository and commit. The download first fetches the file list, which turns a
 * revision into a fixed commit and gives the size and checksum of each file, then checks the disk
 * space and fetches the files one by one. Bytes collect in a part file that a later attempt or run
 * can resume; a file gets its final name only after its checksum matched. A marker written last
 * lets later runs skip the folder. Stop requests and the deadline are noticed in curl's progress
 * callback and passed back as their own failures.
 */
#include "stt/install/model_download.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include "util/bounded_json.hpp"
#include "util/curl.hpp"
#include "util/logging.hpp"

namespace varnel::stt::install::model_download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using install_diagnosis::Kind;

namespace {

// Created in the commit's folder once the files of the listing are in place. Its mere existence
// makes a later run return early, without hashing the files again.
constexpr const char* complete_marker = ".complete";
// Added to the final name while bytes are still arriving. Part files stay on disk after a cut
// transfer, and their size is the resume offset.
constexpr const char* part_suffix = ".part";
constexpr auto progress_interval = std::chrono::milliseconds(250);

bool is_loopback_http(std::string_view url) {
    for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (url.starts_with(prefix)) {
            const std::string_view rest = url.substr(prefix.size());
            if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
        }
    }
    return false;
}

// Percent-encodes everything but RFC 3986's unreserved characters, and `/`
// when `keep_slash`.
std::string encoded(std::string_view text, bool keep_slash) {
    std::string result;
    // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
    // 0x7F would be in a signed char. In UTF-8, "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
            (keep_slash && c == '/')) {
            result += static_cast<char>(c);
        } else {
            result += fmt::format("%{:02X}", c);
        }
    }
    return result;
}

// When no details are given, the message serves as both the error and the diagnosis details; it
// has to be copied before it is moved into the error.
Failure failure(Kind kind, std::string message, std::string details = {}) {
    if (details.empty()) details = message;
    return {Error(std::move(message)),
            install_diagnosis::model_download_failed(kind, std::move(details))};
}

Kind kind_of(CURLcode code) {
    return kind_of_transfer_error(static_cast<int>(code));
}

// Accepts lower-case digits only, the form `hex` produces, because checksums are later compared as
// plain strings.
bool is_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Outcome of one GET. An HTTP error page still ends with CURLE_OK, so callers must look at both
// `code` and `status`. The two abort flags tell apart interruptions that curl reports with the
// same code.
struct Transfer {
    CURLcode code = CURLE_OK;
    long status = 0;
    bool aborted_for_stop = false;
    bool aborted_for_deadline = false;
    std::string error_text;
};

// Shared between `get` and the progress callback for the length of one transfer. The callback can
// only tell curl to abort, so it leaves the reason here.
struct TransferContext {
    const Limits* limits = nullptr;
    bool stopped = false;
    bool late = false;
    std::function<void(curl_off_t)> on_progress;
};

// A non-zero return makes curl abort the transfer. curl also calls this while no data arrives, so
// a stalled connection still notices a stop or the deadline. When both apply, the stop wins.
int on_transfer_progress(void* data, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* context = static_cast<TransferContext*>(data);
    if (context->limits->stop.stop_requested()) {
        context->stopped = true;
        return 1;
    }
    if (Clock::now() >= context->limits->deadline) {
        context->late = true;
        return 1;
    }
    if (context->on_progress) context->on_progress(now);
    return 0;
}

// `status` is the HTTP status of the answer the bytes belong to.
using WriteFunction = std::function<bool(const char* data, std::size_t size, long status)>;

// Returning fewer bytes than were offered makes curl end the transfer with a write error; this is
// how a refusal by the body function cuts the download.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* write = static_cast<std::function<bool(const char*, std::size_t)>*>(user);
    return (*write)(data, size * count) ? size * count : 0;
}

// One GET. `from` > 0 asks for the bytes from that offset on. The body goes
// to `write` only for a 2xx answer.
Transfer get(const std::string& url, bool loopback_allowed, const Limits& limits,
             std::uint64_t from, const WriteFunction& write,
             std::function<void(curl_off_t)> on_progress = {}) {
    Transfer result;
    // A failed setup is returned as a Transfer with a curl code, so callers handle it on the same
    // path as a network error.
    if (auto ready = curl::global_init(); !ready) {
        result.code = CURLE_FAILED_INIT;
        result.error_text = ready.error().outermost();
        return result;
    }
    curl::Handle handle(curl_easy_init());
    if (!handle) {
        result.code = CURLE_FAILED_INIT;
        result.error_text = "curl_easy_init";
        return result;
    }
    CURL* curl = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    TransferContext context{&limits, false, false, std::move(on_progress)};
    long answered = 0;
    std::function<bool(const char*, std::size_t)> body = [&](const char* data, std::size_t size) {
        // The status is read at the first body bytes, when the headers of the final answer are
        // known, and kept for the rest. Bodies outside 2xx are swallowed with `true`, so the
        // transfer ends normally and the caller sees the HTTP status instead of a write error.
        if (answered == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answered);
        // Error pages are not the file.
        if (answered < 200 || answered > 299) return true;
        return write(data, size, answered);
    };
    // The same list governs redirects: a transfer begun with HTTPS only cannot be redirected to
    // plain HTTP.
    const char* protocols = loopback_allowed ? "http,https" : "https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "varnel-medical");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(limits.connect_timeout).count()));
    // No total time is set here, since a large model may rightly take long. A transfer is given up
    // when it stays below this speed for the configured time; the overall deadline is enforced by
    // the progress callback.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(limits.low_speed_time.count()));
    // curl calls the progress function only when this is 0; without it neither stop nor deadline
    // would be seen.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // An offset of 1000 gives "1000-", meaning from byte 1000 to the end. At offset 0 no range is
    // asked for.
    const std::string range = fmt::format("{}-", from);
    if (from > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.aborted_for_stop = context.stopped;
    result.aborted_for_deadline = context.late;
    // curl does not fill the buffer for every error, so the generic text of the code stands in
    // when it is empty.
    result.error_text = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                : std::string(curl_easy_strerror(result.code));
    return result;
}

// Callers check this before the curl code: an abort also looks like a transfer error and would
// otherwise be reported as a network failure or retried.
std::optional<Failure> interrupted(const Transfer& transfer) {
    if (transfer.aborted_for_stop) {
        return Failure{Error("téléchargement du modèle interrompu"), install_diagnosis::stopped()};
    }
    if (transfer.aborted_for_deadline) {
        return Failure{Error("délai de l'installation dépassé pendant le téléchargement du modèle"),
                       {Kind::deadline, "", "", ""}};
    }
    return std::nullopt;
}

std::string hex(const unsigned char* digest, unsigned int length) {
    std::string text;
    for (unsigned int index = 0; index < length; ++index)
        text += fmt::format("{:02x}", digest[index]);
    return text;
}

// Hashes `prefix`, then the file, in blocks of 1 MiB so that a large model is never held in
// memory. Failure to open or read gives an empty string, which cannot equal a checksum of 40 or 64
// digits.
std::string file_digest(const fs::path& path, const EVP_MD* algorithm, std::string_view prefix) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) return {};
    if (!prefix.empty()) EVP_DigestUpdate(context.get(), prefix.data(), prefix.size());
    std::vector<char> buffer(1 << 20);
    // The last block is usually short and sets the stream's fail state although it holds data, so
    // the byte count decides what is hashed, not the stream state.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file is normal here; only a real read error voids the digest.
    if (in.bad()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    return hex(digest, length);
}

// A missing or unreadable file counts as 0 bytes, so a part file that does not exist simply means
// starting at offset 0.
std::uint64_t size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// The size is compared first because it costs almost nothing, while hashing reads the whole file.
// A file without any checksum does not match.
bool matches(const RemoteFile& file, const fs::path& path) {
    if (size_of(path) != file.size) return false;
    if (file.sha256) return file_sha256(path) == *file.sha256;
    if (file.git_sha1) return file_git_sha1(path) == *file.git_sha1;
    return false;
}

// Flushing comes before the rename so that, after a power cut, the final name does not stand for
// data that was still in memory. The flush is best effort; only the rename decides the result.
Result<void> sync_and_rename(const fs::path& from, const fs::path& to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return fail(Error(error.message()).context(fmt::format("rename {}", from.string())));
    return {};
}

}  // namespace

// A host or proxy name that cannot be resolved is taken as having no connection at all; other
// codes, such as a timeout, are put down to the server.
Kind kind_of_transfer_error(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Kind::no_internet;
        default:
            return Kind::model_server_unreachable;
    }
}

Result<std::string> endpoint_from(std::optional<std::string> hf_endpoint) {
    std::string endpoint =
        hf_endpoint && !hf_endpoint->empty() ? *hf_endpoint : std::string(default_endpoint);
    while (endpoint.ends_with('/')) endpoint.pop_back();
    if (!endpoint.starts_with("https://") && !is_loopback_http(endpoint)) {
        return fail(fmt::format(
            "adresse du serveur de modèles refusée ({}) : HTTPS obligatoire, sauf vers cet "
            "ordinateur",
            endpoint));
    }
    return endpoint;
}

// File names come from the server and are appended to a local folder, so a name must not lead out
// of it. "a/b.bin" passes; "/a", "../a", "a//b" and "a/" do not.
bool is_safe_relative_path(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    for (unsigned char c : relative) {
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing slash is seen: for "a/" the second
    // round starts at 2, finds an empty part and refuses the name.
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const std::string_view part = relative.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// "org/name" becomes the single folder "org--name", with the commit below it, so different commits
// of a model do not share files.
fs::path model_folder(const fs::path& models_root, std::string_view repo, std::string_view commit) {
    std::string name(repo);
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 2))
        name.replace(at, 1, "--");
    return models_root / name / std::string(commit);
}

std::string file_sha256(const fs::path& path) {
    return file_digest(path, EVP_sha256(), "");
}

// Git identifies a blob by the SHA-1 of "blob <size>", a zero byte and the content, so a plain
// SHA-1 of the file would not match the listing.
std::string file_git_sha1(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return {};
    const std::string header = fmt::format("blob {}", size);
    // The extra 1 takes in the string's terminating zero. For a 12-byte file, "blob 12" has 7
    // characters and 8 bytes are hashed.
    return file_digest(path, EVP_sha1(), std::string_view(header.c_str(), header.size() + 1));
}

// Asks the server for the revision's metadata, with sizes and checksums, and keeps the files below
// the source's subfolder. One unusable entry among them fails the whole listing, as a model with a
// file left out would not be complete.
Outcome<Listing> list_files(const ModelSource& source, const Limits& limits) {
    const std::string url =
        fmt::format("{}/api/models/{}/revision/{}?blobs=true", source.endpoint,
                    encoded(source.repo, true), encoded(source.revision, false));
    std::string body;
    const auto transfer = get(url, is_loopback_http(source.endpoint), limits, 0,
                              [&](const char* data, std::size_t size, long) {
                                  // Caps the answer at 16 MiB in memory; going beyond it cuts the
                                  // transfer, which is then reported as a curl error.
                                  if (body.size() + size > (16U << 20)) return false;
                                  body.append(data, size);
                                  return true;
                              });
    if (auto cut = interrupted(transfer)) return std::unexpected(std::move(*cut));
    const std::string shown = fmt::format("{}@{}", source.repo, source.revision);
    if (transfer.code != CURLE_OK) {
        return std::unexpected(failure(
            kind_of(transfer.code),
            fmt::format("liste des fichiers du modèle {} : {}", shown, transfer.error_text)));
    }
    // These answers concern the configured model rather than the connection, so the general title
    // and advice are replaced.
    if (transfer.status == 401 || transfer.status == 403 || transfer.status == 404) {
        Failure missing = failure(
            Kind::other, fmt::format("modèle {} introuvable (HTTP {})", shown, transfer.status));
        missing.diagnosis.title =
            "Le modèle de reconnaissance configuré est introuvable sur son serveur.";
        missing.diagnosis.advice =
            "Cette version de Varnel Médical désigne un modèle qui n'existe pas ou plus : "
            "transmettez les détails techniques au support.";
        return std::unexpected(std::move(missing));
    }
    if (transfer.status < 200 || transfer.status > 299) {
        return std::unexpected(failure(
            Kind::model_server_unreachable,
            fmt::format("liste des fichiers du modèle {} : HTTP {}", shown, transfer.status)));
    }
    auto parsed = bounded_json::parse(body);
    if (!parsed) {
        return std::unexpected(failure(
            Kind::model_server_unreachable,
            fmt::format("réponse illisible du serveur de modèles ({})", parsed.error().outermost())));
    }
    Listing listing;
    // The `at` and `get` calls below throw on a missing field or a wrong type; the handler turns
    // each such case into one "unreadable answer" failure.
    try {
        const nlohmann::json& json = *parsed;
        listing.commit = json.at("sha").get<std::string>();
        // The slash keeps neighbours apart: subfolder "small" gives "small/", which does not match
        // "small-v2/model.bin". An empty subfolder matches every file.
        const std::string prefix = source.subfolder.empty() ? "" : source.subfolder + "/";
        for (const auto& sibling : json.at("siblings")) {
            RemoteFile file;
            file.path = sibling.at("rfilename").get<std::string>();
            if (!file.path.starts_with(prefix)) continue;
            if (!is_safe_relative_path(file.path)) {
                return std::unexpected(
                    failure(Kind::other,
                            fmt::format("nom de fichier refusé dans le modèle : {}", file.path)));
            }
            file.size = sibling.at("size").get<std::uint64_t>();
            // For a file in Git LFS the blob id covers only the small pointer file, so the SHA-256
            // of the real content is taken instead.
            if (sibling.contains("lfs") && sibling.at("lfs").is_object()) {
                file.sha256 = sibling.at("lfs").at("sha256").get<std::string>();
            } else if (sibling.contains("blobId")) {
                file.git_sha1 = sibling.at("blobId").get<std::string>();
            }
            // Refused now rather than after a long download, since `matches` could never accept
            // the file without a checksum.
            if (!(file.sha256 && is_hex(*file.sha256, 64)) &&
                !(file.git_sha1 && is_hex(*file.git_sha1, 40))) {
                return std::unexpected(failure(
                    Kind::other, fmt::format("pas de somme de contrôle pour {}", file.path)));
            }
            listing.files.push_back(std::move(file));
        }
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(
            failure(Kind::model_server_unreachable,
                    fmt::format("réponse illisible du serveur de modèles ({})", error.what())));
    }
    // The commit goes unescaped into the folder path and the download URLs, so nothing but 40
    // hexadecimal digits is let through.
    if (!is_hex(listing.commit, 40)) {
        return std::unexpected(failure(Kind::model_server_unreachable,
                                       "réponse illisible du serveur de modèles (révision)"));
    }
    if (listing.files.empty()) {
        return std::unexpected(failure(
            Kind::other,
            fmt::format("le modèle {} n'a aucun fichier dans « {} »", shown, source.subfolder)));
    }
    return listing;
}

// Files are requested by the commit the listing resolved, not by the revision, so a branch that
// moves during the download cannot mix files of two versions. Files are handled in listing order
// and the first failure ends the run, leaving finished files and parts for the next one.
Outcome<Downloaded> download_model(const ModelSource& source, const fs::path& models_root,
                                   const Limits& limits, const ProgressSink& progress) {
    auto listing = list_files(source, limits);
    if (!listing) return std::unexpected(std::move(listing.error()));
    if (source.revision != listing->commit) {
        logging::info(log_target, "modèle {} : révision « {} » = commit {}", source.repo,
                      source.revision, listing->commit);
    }
    const fs::path folder = model_folder(models_root, source.repo, listing->commit);
    Downloaded done{listing->commit, source.subfolder.empty() ? folder : folder / source.subfolder,
                    0};
    std::uint64_t total = 0;
    for (const auto& file : listing->files) total += file.size;
    done.bytes = total;
    std::error_code error;
    if (fs::exists(folder / complete_marker, error)) {
        logging::info(log_target, "modèle {}@{} déjà présent", source.repo, listing->commit);
        if (progress) progress(total, total);
        return done;
    }

    // What is already on disk counts as done; the rest must fit.
    std::uint64_t present = 0;
    // Each size is capped at the listed one, so `present` cannot exceed `total` and the unsigned
    // subtraction below cannot wrap. With 1000 bytes in total and a part of 400, 600 plus the
    // spare are needed.
    for (const auto& file : listing->files) {
        const fs::path final_path = folder / file.path;
        present += fs::exists(final_path, error)
                       ? std::min(size_of(final_path), file.size)
                       : std::min(size_of(final_path.string() + part_suffix), file.size);
    }
    const std::uint64_t needed = total - present + limits.spare_bytes;
    // When the free space cannot be determined the check is skipped, and a full disk shows up as a
    // write error instead.
    if (const auto free_now = install_diagnosis::free_bytes(models_root);
        free_now && *free_now < needed) {
        return std::unexpected(
            Failure{Error(fmt::format(
                        "espace disque insuffisant pour le modèle ({} libres, {} nécessaires)",
                        *free_now, needed)),
                    install_diagnosis::disk_full({*free_now, needed}, {})});
    }

    std::uint64_t finished_bytes = 0;
    auto last_report = Clock::now() - progress_interval;
    // Reports at most once per interval unless forced. The sum is capped at the total so that the
    // figure shown never passes it.
    const auto report = [&](std::uint64_t current_file_bytes, bool force) {
        if (!progress) return;
        const auto now = Clock::now();
        if (!force && now - last_report < progress_interval) return;
        last_report = now;
        progress(std::min(total, finished_bytes + current_file_bytes), total);
    };
    report(0, true);

    for (const auto& file : listing->files) {
        const fs::path final_path = folder / file.path;
        const fs::path part_path = final_path.string() + part_suffix;
        fs::create_directories(final_path.parent_path(), error);
        if (error) {
            return std::unexpected(
                Failure{Error(error.message())
                            .context(fmt::format("create {}", final_path.parent_path().string())),
                        install_diagnosis::from_tool_output(
                            error.message(), install_diagnosis::free_bytes(models_root))});
        }
        // A file under its final name is hashed again, because without the marker nothing vouches
        // for the folder as a whole. One that fails is removed and fetched anew.
        if (fs::exists(final_path, error)) {
            if (matches(file, final_path)) {
                finished_bytes += file.size;
                report(0, false);
                continue;
            }
            fs::remove(final_path, error);
        }
        const std::string url =
            fmt::format("{}/{}/resolve/{}/{}", source.endpoint, encoded(source.repo, true),
                        listing->commit, encoded(file.path, true));
        std::optional<Failure> last_failure;
        // Each attempt measures the part file afresh and so goes on from what really reached the
        // disk.
        for (int attempt = 0; attempt < limits.attempts; ++attempt) {
            std::uint64_t have = size_of(part_path);
            // More bytes than the listing announces cannot be the start of this file, so it begins
            // again from nothing.
            if (have > file.size) {
                fs::remove(part_path, error);
                have = 0;
            }
            // A part that an earlier run left whole needs no request; its checksum is still
            // verified below.
            if (have == file.size) break;
            if (attempt > 0) {
                logging::info(log_target, "reprise de {} à l'octet {}", file.path, have);
            }
            // Appends to what an earlier transfer left; a server that sends the
            // whole file again (200 instead of 206) starts it over.
            const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                const std::string reason = std::generic_category().message(errno);
                return std::unexpected(
                    Failure{Error(reason).context(fmt::format("open {}", part_path.string())),
                            install_diagnosis::from_tool_output(
                                reason, install_diagnosis::free_bytes(models_root))});
            }
            std::uint64_t written = have;
            // Despite its name, this marks that the first body bytes came and the write position
            // is settled; it is also set when a 206 answer leaves the file untouched.
            bool truncated = false;
            bool write_failed = false;
            int write_errno = 0;
            const auto transfer = get(
                url, is_loopback_http(source.endpoint), limits, have,
                [&](const char* data, std::size_t size, long answered) {
                    if (!truncated) {
                        truncated = true;
                        // Known only once the body starts: 206 continues, 200 restarts.
                        if (answered != 206) {
                            // With 400 bytes on disk and a 200 answer, the body starts at byte 0
                            // again, so the old bytes are dropped and counting restarts. A 206
                            // keeps `written` at 400.
                            written = 0;
                            if (::ftruncate(fd, 0) != 0) {
                                write_failed = true;
                                write_errno = errno;
                                return false;
                            }
                        }
                        ::lseek(fd, static_cast<off_t>(written), SEEK_SET);
                    }
                    // A body longer than the listed size is the wrong content; refusing the block
                    // cuts the transfer before the disk fills with it.
                    if (written + size > file.size) return false;
                    std::size_t offset = 0;
                    while (offset < size) {
                        // write may store only part of the block, hence the loop; an interruption
                        // by a signal is not an error and is tried again.
                        const ssize_t put = ::write(fd, data + offset, size - offset);
                        if (put < 0) {
                            if (errno == EINTR) continue;
                            write_failed = true;
                            write_errno = errno;
                            return false;
                        }
                        offset += static_cast<std::size_t>(put);
                    }
                    written += size;
                    return true;
                },
                [&](curl_off_t) { report(written, false); });
            ::close(fd);
            // The part file stays in place, so the next run resumes from it.
            if (auto cut = interrupted(transfer)) return std::unexpected(std::move(*cut));
            // Checked before the curl code, which would only say that writing failed. A local disk
            // error is not retried, as the network is not the cause.
            if (write_failed) {
                const std::string reason = std::generic_category().message(write_errno);
                const auto free_now = install_diagnosis::free_bytes(models_root);
                auto diagnosis = install_diagnosis::from_tool_output(reason, free_now);
                // States the space still missing for this file: with 1000 bytes listed and 700
                // written, 300 plus the spare.
                if (diagnosis.kind == Kind::disk_full) {
                    diagnosis = install_diagnosis::disk_full(
                        {free_now.value_or(0), file.size - written + limits.spare_bytes}, reason);
                }
                return std::unexpected(
                    Failure{Error(reason).context(fmt::format("write {}", part_path.string())),
                            std::move(diagnosis)});
            }
            // The size on disk is checked too, because a transfer that curl considers finished may
            // still have left the file short.
            if (transfer.code == CURLE_OK && transfer.status >= 200 && transfer.status <= 299 &&
                size_of(part_path) == file.size) {
                last_failure.reset();
                break;
            }
            if (transfer.code == CURLE_OK && (transfer.status < 200 || transfer.status > 299)) {
                if (transfer.status == 416) {
                    // The server has nothing past what we hold: start the file over.
                    fs::remove(part_path, error);
                }
                last_failure = failure(Kind::model_server_unreachable,
                                       fmt::format("{} : HTTP {}", file.path, transfer.status));
                // Only 416, 429 and 5xx are worth another attempt; an answer such as 403 or 404
                // would stay the same.
                if (transfer.status != 416 && transfer.status < 500 && transfer.status != 429)
                    break;
                continue;
            }
            last_failure = failure(kind_of(transfer.code),
                                   fmt::format("{} : {}", file.path, transfer.error_text));
            logging::warn(log_target, "téléchargement de {} coupé à {} / {} octets : {}", file.path,
                          size_of(part_path), file.size, transfer.error_text);
            // Without name resolution further attempts are given up at once; after other transfer
            // errors the next attempt resumes from the part.
            if (transfer.code == CURLE_COULDNT_RESOLVE_HOST) break;
        }
        if (last_failure) return std::unexpected(std::move(*last_failure));
        // Catches a loop that ended without recording a failure, for instance when no attempts are
        // allowed.
        if (size_of(part_path) != file.size) {
            return std::unexpected(failure(Kind::model_server_unreachable,
                                           fmt::format("{} : transfert incomplet", file.path)));
        }
        // The whole file is hashed, since it may be joined from several transfers. A wrong part
        // must go: its size is already complete, so the next run would skip the request and fail
        // again on the same bytes.
        if (!matches(file, part_path)) {
            fs::remove(part_path, error);
            logging::warn(log_target, "somme de contrôle fausse pour {} : fichier supprimé",
                          file.path);
            return std::unexpected(
                failure(Kind::corrupt_download,
                        fmt::format("somme de contrôle fausse pour {} du modèle {}@{}", file.path,
                                    source.repo, listing->commit)));
        }
        // Done only after the checksum matched, so an interrupted run never leaves a partial
        // download under the final name.
        if (auto renamed = sync_and_rename(part_path, final_path); !renamed) {
            return std::unexpected(
                Failure{renamed.error(),
                        install_diagnosis::from_tool_output(renamed.error().full(), std::nullopt)});
        }
        finished_bytes += file.size;
        report(0, true);
    }
    // Comes last, after the renames, because its presence stands for the complete model. If it
    // cannot be created the run still succeeds, and the next one verifies the files by checksum
    // instead of skipping them.
    const int marker =
        ::open((folder / complete_marker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (marker >= 0) {
        (void)::fsync(marker);
        ::close(marker);
    }
    report(0, true);
    logging::info(log_target, "modèle {}@{} téléchargé ({} fichiers)", source.repo, listing->commit,
                  listing->files.size());
    return done;
}

}  // namespace varnel::stt::install::model_download
