/*
 * Fetches an https address with libcurl, either into a string or into a file. Both public
 * functions set up a Sink and hand it to perform(), which configures the transfer and turns its
 * outcome into a French error. During the transfer libcurl calls receive() for each chunk, which
 * enforces the size limit and records in the Sink why it stopped. perform() reads those flags
 * afterwards, since libcurl's own code cannot tell the reasons apart.
 */
#include "update/download.hpp"

#include <cstdio>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "util/curl.hpp"
#include "util/logging.hpp"

namespace varnel::update::download {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::update::download";
constexpr std::string_view unreachable =
    "Mise à jour impossible : le serveur de mise à jour est injoignable.";

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Where the received bytes go, and how many may come.
struct Sink {
    std::string* text = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t received = 0;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
    bool write_failed = false;
};

// libcurl's write callback: returning fewer bytes than it was given aborts the transfer.
size_t receive(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    const std::size_t bytes = size * count;
    // Tested before storing, so the limit is never exceeded. With max_bytes 10 and 8 received, a
    // chunk of 2 fits exactly and a chunk of 3 is refused.
    if (sink->received + bytes > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->received += bytes;
    if (sink->text != nullptr) {
        sink->text->append(data, bytes);
    } else if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
        sink->write_failed = true;
        return 0;
    }
    return bytes;
}

// The address is checked before any network work. `sink` must outlive the call, and after a
// failure it may already hold part of a body.
Result<void> perform(const std::string& url, const Limits& limits, Sink& sink) {
    if (!is_https_url(url)) {
        return fail(fmt::format(
            "Mise à jour refusée : adresse non sécurisée ({}), seul https est accepté.", url));
    }
    if (auto initialised = curl::global_init(); !initialised)
        return fail(std::move(initialised.error()).context(std::string(unreachable)));
    curl::Handle handle(curl_easy_init());
    if (!handle) return fail(Error("curl_easy_init failed").context(std::string(unreachable)));
    CURL* curl = handle.get();
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Set for the first address and for redirects separately; without the second, a redirect could
    // lead to plain http.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (limits.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.ca_file->c_str());
    // Covers the whole transfer, redirects included. libcurl takes zero as no time limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Lets libcurl refuse early when the server announces a size. An answer without one is still
    // bounded by receive(), and so is a limit of 0, which libcurl reads as unlimited.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The buffer holds the more precise message but may stay empty; the generic text for the code
    // is the fallback.
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (code != CURLE_OK) logging::warn(log_target, "GET {}: {} (HTTP {})", url, detail, status);

    // The sink's flags come before the switch: both of its stops surface as CURLE_WRITE_ERROR,
    // which would otherwise be reported as an unreachable server.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return fail("Mise à jour refusée : le fichier proposé dépasse la taille permise.");
    }
    if (sink.write_failed) {
        return fail(
            "Mise à jour impossible : écriture du téléchargement sur le disque impossible.");
    }
    // libcurl counts a 404 or 500 as a completed transfer, so its body has already gone to the
    // sink. Other success codes such as 206 are refused too.
    if (code == CURLE_OK && status != 200) {
        return fail(fmt::format(
            "Mise à jour impossible : le serveur de mise à jour a répondu HTTP {}.", status));
    }
    switch (code) {
        case CURLE_OK:
            return {};
        case CURLE_PARTIAL_FILE:
            return fail(
                Error(detail).context("Mise à jour interrompue : téléchargement incomplet."));
        case CURLE_OPERATION_TIMEDOUT:
            return fail(
                Error(detail).context("Mise à jour interrompue : le serveur de mise à jour a mis "
                                      "trop de temps à répondre."));
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
            return fail(
                Error(detail).context("Mise à jour refusée : la connexion sécurisée au serveur de "
                                      "mise à jour a échoué."));
        // The first address was checked to be https, so this code points to a redirect.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return fail(Error(detail).context(
                "Mise à jour refusée : redirection vers une adresse non sécurisée."));
        default:
            return fail(Error(detail).context(std::string(unreachable)));
    }
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || url.substr(0, scheme.size()) != scheme) return false;
    const char first = url[scheme.size()];
    return first != '/' && first != '?' && first != '#' &&
           url.find_first_of(" \t\r\n") == std::string_view::npos;
}

Result<std::string> fetch_text(const std::string& url, const Limits& limits) {
    std::string text;
    Sink sink{.text = &text, .max_bytes = limits.max_bytes};
    if (auto done = perform(url, limits, sink); !done) return fail(done.error());
    return text;
}

Result<std::uint64_t> fetch_to_file(const std::string& url, const std::filesystem::path& target,
                                    const Limits& limits) {
    // Opening empties an existing target even when perform() then refuses the address. The "e"
    // closes the descriptor in programs started meanwhile.
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(target.c_str(), "wbe"));
    if (!file)
        return fail(
            "Mise à jour impossible : écriture du téléchargement sur le disque impossible.");
    Sink sink{.file = file.get(), .max_bytes = limits.max_bytes};
    if (auto done = perform(url, limits, sink); !done) return fail(done.error());
    // fwrite() may only have filled the buffer, so a full disk can first show here. The flush must
    // precede fsync(), which sees only what reached the kernel.
    if (std::fflush(file.get()) != 0 || ::fsync(fileno(file.get())) != 0) {
        return fail(
            "Mise à jour impossible : écriture du téléchargement sur le disque impossible.");
    }
    return sink.received;
}

}  // namespace varnel::update::download
