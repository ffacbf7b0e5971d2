/*
 * Turns the update server's JSON into a `Manifest`, stopping at the first field that is missing or
 * ill-typed. `parse_manifest` reads the version and the optional texts first, then looks up one
 * platform and hands its entry to `read_package`. Errors travel back as `Result` values, and
 * `parse_manifest` wraps them in one common message. The signature is only decoded here, not
 * verified.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update/download.hpp"
#include "util/base64.hpp"
#include "util/bounded_json.hpp"
#include "util/text.hpp"

namespace varnel::update {

namespace {

constexpr std::string_view unreadable = "réponse du serveur de mise à jour illisible";

// The string under `key`, nothing when absent; an error when not a string.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, const char* key) {
    // A JSON null counts as absent: `"notes": null` ends up as empty notes, while `"notes": 3`
    // fails.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return fail(fmt::format("« {} » n'est pas une chaîne", key));
    return std::optional<std::string>{found->get<std::string>()};
}

Result<std::string> required_string(const nlohmann::json& object, const char* key) {
    auto value = optional_string(object, key);
    if (!value) return fail(value.error());
    // An empty string is refused just like an absent key, so callers get at least one character.
    if (!*value || (*value)->empty()) return fail(fmt::format("« {} » manquant", key));
    // Two dereferences: the first opens the `Result`, the second the optional, which was found to
    // be filled just above.
    return std::move(**value);
}

Result<Package> read_package(const nlohmann::json& entry) {
    if (!entry.is_object()) return fail("paquet : objet attendu");
    Package package;
    auto url = required_string(entry, "url");
    if (!url) return fail(url.error());
    if (!download::is_https_url(*url)) return fail("paquet : adresse https attendue");
    package.url = std::move(*url);
    auto signature = required_string(entry, "signature");
    if (!signature) return fail(signature.error());
    // Base64 of the .minisig file: whitespace around it is tolerated.
    auto decoded = base64::decode(text::trim(*signature));
    if (!decoded) return fail("paquet : signature qui n'est pas du Base64");
    package.signature = std::move(*decoded);
    return package;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view json, std::string_view platform) {
    // Puts the shared message around the precise cause, so each failure of `parse_manifest` reads
    // the same way at the outer level.
    const auto refuse = [](Error error) {
        return fail(std::move(error).context(std::string(unreadable)));
    };
    auto parsed = bounded_json::parse(json);
    if (!parsed || !parsed->is_object()) return refuse(Error("objet JSON attendu"));
    const nlohmann::json root = std::move(*parsed);

    auto version_text = required_string(root, "version");
    if (!version_text) return refuse(version_text.error());
    auto version = parse_version(*version_text);
    if (!version) return refuse(version.error());
    Manifest manifest{.version = std::move(*version)};

    auto notes = optional_string(root, "notes");
    if (!notes) return refuse(notes.error());
    manifest.notes = notes->value_or("");
    auto pub_date = optional_string(root, "pub_date");
    if (!pub_date) return refuse(pub_date.error());
    manifest.pub_date = pub_date->value_or("");

    const auto platforms = root.find("platforms");
    if (platforms == root.end() || !platforms->is_object())
        return refuse(Error("« platforms » manquant"));
    // An absent platform is not an error and leaves `package` empty, but a malformed entry for
    // this platform fails the whole manifest. Entries of other platforms are not examined.
    if (const auto entry = platforms->find(std::string(platform)); entry != platforms->end()) {
        auto package = read_package(*entry);
        if (!package) return refuse(std::move(package.error()).context(std::string(platform)));
        manifest.package = std::move(*package);
    }
    return manifest;
}

}  // namespace varnel::update
