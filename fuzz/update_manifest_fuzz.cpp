// What the update server sends: `latest.json`, the minisign signature it
// carries (Base64 of the `.minisig` text), and, read the same way, a bare
// `.minisig` or `.pub` text. A signature that reads is taken through every
// check the updater makes, against the corpus's own key and package.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "util/time.hpp"

namespace {

using namespace varnel;
namespace minisign = update::minisign;

// The public key that signed the corpus's package (its secret half is not kept).
constexpr std::string_view corpus_key =
    "untrusted comment: minisign public key 2960C8FA67867E47\n"
    "RWRHfoZn+shgKeS63Nh0nUW/r31OJhwaJEQYNVAgkbyS73jLmZw+80fw\n";
constexpr std::string_view corpus_package = "varnel-medical 0.1.7 linux-x86_64\n";

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path package;
    minisign::PublicKey key;
    time::UtcTime now = *time::parse_rfc3339("2026-12-01T10:00:00Z");

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnel-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        package = dir / "paquet.tar.gz";
        std::ofstream(package, std::ios::binary) << corpus_package;
        auto parsed = minisign::parse_public_key_file(corpus_key);
        if (!parsed) fuzz::broken("corpus key");
        key = *parsed;
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

void check_signature(const Fixture& fixture, std::string_view minisig, std::string_view version) {
    auto signature = minisign::parse_signature(minisig);
    if (!signature) return;
    const bool comment_signed =
        minisign::verify_trusted_comment(fixture.key, *signature).has_value();
    (void)minisign::check_expiry(*signature, fixture.now);
    (void)minisign::check_release(*signature, version, update::this_platform);
    const bool file_signed =
        minisign::verify_file(fixture.key, *signature, fixture.package).has_value();
    // The file's check ends with the comment's: a file passes only with it.
    fuzz::check(!file_signed || comment_signed, "a signed file has a signed comment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const std::string_view text = fuzz::as_text(data, size);
    if (auto manifest = update::parse_manifest(text, update::this_platform)) {
        fuzz::check(update::parse_version(manifest->version.text).has_value(),
                    "the version offered reads");
        if (manifest->package) {
            fuzz::check(update::download::is_https_url(manifest->package->url),
                        "packages come over https only");
            check_signature(fixture, manifest->package->signature, manifest->version.text);
        }
    }
    check_signature(fixture, text, "0.1.7");
    (void)minisign::parse_public_key_file(text);
    (void)minisign::parse_configured_key(text);
    return 0;
}
