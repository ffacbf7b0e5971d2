/*
 * Asks the update server for its latest release and, on request, downloads and installs it. Both
 * entry points share one first step, which reads the configured key and running version, then
 * fetches and parses the manifest. The check goes on to test the release's signed comment and
 * returns a description. The install starts over from a fresh manifest rather than from that
 * result, tests the comment, downloads to a temporary file, verifies it and hands it to the
 * installer. Each stage relies on the ones before it, so their order matters.
 */
#include "update/updater.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>

#include "update/download.hpp"
#include "update/minisign.hpp"
#include "util/logging.hpp"
#include "util/time.hpp"

#ifndef VARNEL_UPDATE_SERVER
// Applies only when the build passes no value of its own, as for the key below; the version has no
// such fallback, and its absence stops the build.
#define VARNEL_UPDATE_SERVER ""
#endif
#ifndef VARNEL_UPDATE_PUBLIC_KEY
#define VARNEL_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VARNEL_VERSION
#error "VARNEL_VERSION must be defined by the build"
#endif

namespace varnel::update {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::update";
constexpr std::string_view downgrade_message =
    "Mise à jour refusée : la version proposée n'est pas plus récente.";

// Shared by the check and the install, so repeated calls with updates off write this line once per
// process, even from several threads.
void log_disabled_once() {
    static std::once_flag logged;
    std::call_once(logged, [] {
        logging::info(log_target,
                      "mises à jour désactivées : aucun serveur ou aucune clé publique configurés "
                      "à la compilation");
    });
}

Result<Manifest> fetch_manifest(const UpdateConfig& config) {
    // Time and size are both capped, by default at 30 seconds and 1 MiB (1 << 20 bytes), since the
    // whole reply is read as one text before parsing.
    auto text = download::fetch_text(config.manifest_url(), {.timeout = config.manifest_timeout,
                                                             .max_bytes = config.max_manifest_bytes,
                                                             .ca_file = config.ca_file});
    if (!text) return fail(text.error());
    auto manifest = parse_manifest(*text, config.platform);
    if (!manifest) {
        return fail(std::move(manifest.error())
                        .context("Mise à jour impossible : réponse du serveur illisible."));
    }
    return manifest;
}

// A file removed when the scope ends, whatever happened.
struct RemoveOnExit {
    std::filesystem::path path;
    // The error_code overload keeps the destructor from throwing, and a file that is already gone
    // is not an error. A copy of this object would delete the same path at the end of its own
    // life, so keep one instance per file.
    ~RemoveOnExit() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// What the server offers, read after the build's own settings were checked.
struct Offer {
    minisign::PublicKey key;
    Version running;
    Manifest manifest;
};

// What the signature's trusted comment says, once its own signature holds:
// this release, for this platform, not expired.
Result<void> current_release(const minisign::PublicKey& key, const minisign::Signature& signature,
                             std::string_view version, std::string_view platform) {
    // Has to come first: the two checks below read words out of the comment, and those prove
    // nothing until its signature holds.
    if (auto signed_comment = minisign::verify_trusted_comment(key, signature); !signed_comment) {
        return signed_comment;
    }
    if (auto same = minisign::check_release(signature, version, platform); !same) return same;
    return minisign::check_expiry(signature, time::now());
}

Result<Offer> read_offer(const UpdateConfig& config) {
    // A build whose key cannot be read could never install: offer nothing.
    auto key = minisign::parse_configured_key(config.public_key);
    if (!key) {
        logging::error(log_target, "clé publique de mise à jour mal configurée : {}",
                       key.error().full());
        return fail(std::move(key.error())
                        .context("Mise à jour impossible : clé publique mal configurée."));
    }
    auto running = parse_version(config.running_version);
    if (!running) return fail(running.error());
    auto manifest = fetch_manifest(config);
    if (!manifest) return fail(manifest.error());
    return Offer{*key, std::move(*running), std::move(*manifest)};
}

}  // namespace

UpdateConfig UpdateConfig::built_in(std::filesystem::path data_dir) {
    UpdateConfig config;
    config.server = VARNEL_UPDATE_SERVER;
    config.public_key = VARNEL_UPDATE_PUBLIC_KEY;
    config.running_version = VARNEL_VERSION;
    config.data_dir = std::move(data_dir);
    return config;
}

std::string UpdateConfig::manifest_url() const {
    // Trims a view, so `server` itself stays unchanged. A base ending in "///" loses all three
    // slashes, and `manifest_path` brings its own, which leaves exactly one at the join.
    std::string_view base = server;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + std::string(manifest_path);
}

nlohmann::ordered_json to_json(const std::optional<AvailableUpdate>& update) {
    nlohmann::ordered_json json;
    // Without an update the other keys are absent rather than null. ordered_json keeps members in
    // the order they are added here.
    json["available"] = update.has_value();
    if (update) {
        json["version"] = update->version.text;
        json["notes"] = update->notes;
        json["pub_date"] = update->pub_date;
    }
    return json;
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdateConfig& config) {
    if (!config.enabled()) {
        log_disabled_once();
        // Updates being off is a successful answer with nothing in it, so callers must test the
        // result first and then the optional inside.
        return std::optional<AvailableUpdate>{};
    }
    auto offer = read_offer(config);
    if (!offer) return fail(offer.error());
    auto& manifest = offer->manifest;
    const Version& running = offer->running;
    // The version compared here comes from the manifest, before any signature was checked. That is
    // enough to offer nothing; a newer version must still match the `version:` word of the signed
    // comment in current_release.
    if (!is_newer(manifest.version, running)) {
        logging::debug(log_target, "pas de mise à jour (serveur : {}, en cours : {})",
                       manifest.version.text, running.text);
        return std::optional<AvailableUpdate>{};
    }
    // A release without a package for this platform counts as no update here, whereas
    // install_update reports the same case as a failure.
    if (!manifest.package) {
        logging::info(log_target, "version {} publiée sans paquet {}", manifest.version.text,
                      config.platform);
        return std::optional<AvailableUpdate>{};
    }
    // Only a release its maker signed for now is offered: an expired one is
    // what a server holding back a newer release would serve.
    auto signature = minisign::parse_signature(manifest.package->signature);
    if (!signature) {
        return fail(
            std::move(signature.error()).context(std::string(minisign::bad_signature_message)));
    }
    if (auto current =
            current_release(offer->key, *signature, manifest.version.text, config.platform);
        !current) {
        logging::warn(log_target, "version {} non proposée : {}", manifest.version.text,
                      current.error().full());
        return fail(current.error());
    }
    logging::info(log_target, "mise à jour disponible : {}", manifest.version.text);
    // Moves the strings out of the offer, so this has to follow the log line that still reads the
    // version.
    return std::optional<AvailableUpdate>{AvailableUpdate{
        std::move(manifest.version), std::move(manifest.notes), std::move(manifest.pub_date)}};
}

Result<Version> install_update(const UpdateConfig& config) {
    if (!config.enabled()) {
        log_disabled_once();
        return fail("Mise à jour impossible : cette version n'a pas de service de mise à jour.");
    }
    // Static, hence shared by all calls in the process. With try_to_lock a second caller fails at
    // once instead of waiting through a download that may last 15 minutes by default. The lock is
    // declared before the temporary file's guard and locals are destroyed in reverse order, so the
    // file is removed while the lock is still held.
    static std::mutex installing;
    std::unique_lock lock(installing, std::try_to_lock);
    if (!lock) return fail("Une mise à jour est déjà en cours d'installation.");

    // The build's own settings are checked before anything is fetched.
    auto offer = read_offer(config);
    if (!offer) return fail(offer.error());
    const minisign::PublicKey& key = offer->key;
    const Version& running = offer->running;
    auto& manifest = offer->manifest;
    // Repeats the test made by check_for_update, because this manifest was fetched anew and the
    // server may answer differently. With 1.4.0 running, an offer of 1.4.0 or 1.4.0-rc.1 stops
    // here, while 1.4.1 goes on.
    if (!is_newer(manifest.version, running)) {
        logging::warn(log_target, "installation refusée : {} n'est pas plus récente que {}",
                      manifest.version.text, running.text);
        return fail(std::string(downgrade_message));
    }
    if (!manifest.package) {
        return fail("Mise à jour impossible : aucun paquet pour ce système dans cette version.");
    }
    auto signature = minisign::parse_signature(manifest.package->signature);
    if (!signature)
        return fail(
            std::move(signature.error()).context(std::string(minisign::bad_signature_message)));

    // Known before downloading anything: another key signed this release.
    if (signature->key_id != key.key_id) {
        logging::warn(log_target, "version {} signée par une autre clé", manifest.version.text);
        return fail(std::string(minisign::other_key_message));
    }
    // And whether its signature has expired.
    if (auto signed_comment = minisign::verify_trusted_comment(key, *signature); !signed_comment) {
        return fail(signed_comment.error());
    }
    // Reads the date from the trusted comment, so it must stay after the check of that comment's
    // signature. Failing here spares the download of a package that would be refused.
    if (auto current = minisign::check_expiry(*signature, time::now()); !current) {
        logging::warn(log_target, "version {} refusée : {}", manifest.version.text,
                      current.error().full());
        return fail(current.error());
    }

    const Layout layout = layout_for(config.data_dir);
    std::error_code error;
    // Packages left by an install that was cut short (the program was killed).
    std::filesystem::remove_all(layout.downloads(), error);
    // Resets `error` on success, so a failed cleanup just above does not stop the install by
    // itself. The lock keeps that cleanup from deleting the package of another install running in
    // this process.
    std::filesystem::create_directories(layout.downloads(), error);
    if (error)
        return fail(
            Error(error.message()).context("Mise à jour impossible : écriture sur le disque."));
    std::string pattern = (layout.downloads() / "package-XXXXXX.tar.gz").string();
    // The 7 is the length of ".tar.gz", the suffix mkstemps must leave alone, so change both
    // together. The call replaces the six X inside `pattern`, which then holds the real path, and
    // creates the file. Only the path is used later, so the descriptor is closed right away.
    const int fd = ::mkstemps(pattern.data(), 7);
    if (fd < 0)
        return fail(
            "Mise à jour impossible : écriture du téléchargement sur le disque impossible.");
    ::close(fd);
    // Set up once the file exists, so each return from here on, success included, deletes it. The
    // variable shares its name with the `download` namespace, but lookup before `::` ignores
    // variables, so `download::fetch_to_file` still resolves.
    const RemoveOnExit download{pattern};

    logging::info(log_target, "téléchargement de la version {} : {}", manifest.version.text,
                  manifest.package->url);
    // The URL is used as the manifest gives it; what arrives is judged by the signature check that
    // follows. By default the transfer stops at 512 MiB (512 << 20 bytes) or 15 minutes.
    auto size = download::fetch_to_file(manifest.package->url, download.path,
                                        {.timeout = config.package_timeout,
                                         .max_bytes = config.max_package_bytes,
                                         .ca_file = config.ca_file});
    if (!size) return fail(size.error());

    // Nothing is done with the package before its signature holds.
    if (auto verified = minisign::verify_file(key, *signature, download.path); !verified) {
        logging::warn(log_target, "paquet {} refusé : {}", manifest.version.text,
                      verified.error().full());
        return fail(verified.error());
    }
    // Signed, but for this release? A package of another version or platform
    // served under this manifest is refused before it is unpacked.
    if (auto same = minisign::check_release(*signature, manifest.version.text, config.platform); !same) {
        logging::warn(log_target, "paquet {} refusé : {}", manifest.version.text, same.error().full());
        return fail(same.error());
    }
    logging::info(log_target, "paquet {} ({} octets) : signature valide", manifest.version.text,
                  *size);

    // The installer must be done with the downloaded file when it returns, since the guard deletes
    // that file as this function ends.
    if (auto installed = install_package(layout, download.path, manifest.version, config.install);
        !installed) {
        logging::warn(log_target, "installation de {} : {}", manifest.version.text,
                      installed.error().full());
        return fail(installed.error());
    }
    return std::move(manifest.version);
}

}  // namespace varnel::update
