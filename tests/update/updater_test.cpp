/*
 * Runs check_for_update and install_update from end to end against a local HTTPS server, then
 * looks at the returned value or message and at the tree left on disk. A test puts a Release (or
 * raw manifest text) into the fixture, and the server's handler builds its answers from that state
 * when the updater asks. The fixture's mutex covers this shared state, so it must be published
 * before the call that should see it. Key pairs and the certificate are made once for the suite,
 * while the server and the data folder are new for each test. Refusal cases start from a sound
 * release and spoil one aspect, so the expected message points at one check.
 */
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "update/minisign.hpp"
#include "update/update_support.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"

// Whole updates against a local HTTPS server with its own certificate
// authority: manifest, download, signature, unpacking, health check, switch.
namespace varnel::update {
namespace {

namespace fs = std::filesystem;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpTestServer;
using test_support::TempDir;
namespace support = test_support::update;
using support::listing;

// Used both in the manifest's url and in the handler's match, so the two must stay the same
// string. It carries no version: publishing 0.1.8 after 0.1.7 replaces the bytes served at the
// same address.
constexpr const char* package_path = "/releases/varnel-medical_linux-x86_64.tar.gz";

// What the server publishes: a manifest and the package bytes.
struct Release {
    // The version the manifest announces. Nothing ties it to the package or the signature, which
    // lets a test announce 0.1.8 while the packaged program prints 0.1.5.
    std::string version;
    std::string package;
    // Kept as plain text so that tests can edit it; answer() applies the Base64 layer the manifest
    // needs.
    std::string signature;  // .minisig text
    // Overrides of the package answer (a cut connection, an error status).
    std::optional<HttpResponse> package_response;
};

// Holds the server, the keys and the published state the tests share. config() points the updater
// at this server and trusts `maker`; `stranger` is a valid key pair that the configuration doesn't
// know.
class Updater : public testing::Test {
protected:
    // Key generation starts the external minisign tool, so it is done once for the suite rather
    // than for each test. keys_dir has to come first because the keys and the certificate are
    // created inside it. make_key_pair() aborts the process if the tool fails.
    static void SetUpTestSuite() {
        keys_dir = new TempDir;
        maker = new support::KeyPair(support::make_key_pair(keys_dir->path, "maker"));
        stranger = new support::KeyPair(support::make_key_pair(keys_dir->path, "stranger"));
        certificate = new std::optional<test_support::TestCertificate>(
            test_support::make_test_certificate(keys_dir->path));
    }
    // keys_dir is deleted last, since the key pairs hold paths inside it.
    static void TearDownTestSuite() {
        delete certificate;
        delete maker;
        delete stranger;
        delete keys_dir;
    }

    // The certificate may be absent if it could not be made, so it is asserted before being
    // dereferenced. A failed ASSERT here makes GoogleTest skip the test body, which relies on
    // `server` holding a value.
    void SetUp() override {
        ASSERT_TRUE(certificate->has_value());
        server.emplace(**certificate);
        ASSERT_TRUE(server->started());
        server->set_handler([this](const HttpRequest& request) { return answer(request); });
    }

    // For the manifest, raw_manifest wins over the release; with neither set the answer is 404.
    // The package depends on `release` alone, so a test can serve a hand-made manifest together
    // with a published package. The lock is held while the answer is built, so a request sees one
    // release whole and not a mix of two.
    HttpResponse answer(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target == manifest_path) {
            if (raw_manifest) return HttpResponse{.body = *raw_manifest};
            if (!release) return HttpResponse{.status = 404, .reason = "Not Found", .body = "{}"};
            // nlohmann reads a brace list as an object when its items are pairs starting with a
            // string. The extra braces around "linux-x86_64" make a one-member object; without
            // them that pair would become a two-element array.
            const std::string manifest =
                nlohmann::json{{"version", release->version},
                               {"notes", "Corrections diverses."},
                               {"pub_date", "2026-12-01T10:00:00Z"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", server->origin() + package_path},
                                   {"signature", base64::encode(release->signature)}}}}}}
                    .dump();
            return HttpResponse{.body = manifest};
        }
        if (request.target == package_path && release) {
            if (release->package_response) return *release->package_response;
            return HttpResponse{.body = release->package, .content_type = "application/gzip"};
        }
        return HttpResponse{.status = 404, .reason = "Not Found", .body = "{}"};
    }

    // The default running version sits between the releases the tests publish: 0.1.7 is newer than
    // 0.1.6, while 0.1.5 and 0.1.6 are not. A test that has already installed 0.1.7 must pass
    // "0.1.7" itself, because nothing here reads it from the data folder.
    UpdateConfig config(const std::string& running = "0.1.6") const {
        UpdateConfig made;
        made.server = server->origin();
        made.public_key = maker->configured();
        made.running_version = running;
        made.data_dir = data.path;
        made.ca_file = (*certificate)->cert;
        made.install.health_check_timeout = std::chrono::seconds(10);
        return made;
    }

    // A signed package of the release tree of `version`.
    // Its signature names the release as the release script does.
    Release signed_release(const std::string& version, const support::KeyPair& key,
                           std::vector<support::TarEntry> tree = {},
                           std::optional<std::string> trusted_comment = std::nullopt) const {
        // An empty tree stands for the ordinary one, so callers can pass {} to reach the trusted
        // comment parameter.
        if (tree.empty()) tree = support::release_tree(version);
        // A second call with the same version writes over this file and its .minisig. Releases
        // made earlier are unaffected because they carry their own copies of the bytes and the
        // signature text.
        const fs::path file = work.path / ("varnel-medical_" + version + ".tar.gz");
        support::write_tar_gz(file, tree);
        // The default comment separates its words with tabs, while the tests that write their own
        // use spaces. The `expires:` word comes last, and the forged-comment test relies on that
        // when it replaces everything from there to the end.
        const std::string comment = trusted_comment.value_or(
            "timestamp:1764583200\tfile:varnel-medical_" + version + ".tar.gz\tversion:" + version +
            "\tplatform:linux-x86_64\t" + expires_in(std::chrono::days(30)));
        return Release{version, support::read_file(file), support::sign(key, file, false, comment), std::nullopt};
    }

    // The `expires:` word of a signature valid for `ahead` from now (in the
    // past when negative).
    static std::string expires_in(std::chrono::hours ahead) {
        // Days convert to hours without loss, so days(30) arrives as 720 hours; -hours(1) gives a
        // moment already past.
        return "expires:" + time::to_rfc3339(time::now() + ahead);
    }

    // Replaces the release under the handler's lock. raw_manifest is left as it is, and while set
    // it still decides what the manifest says.
    void publish(Release published) {
        std::lock_guard lock(mutex);
        release = std::move(published);
    }

    Layout layout() const { return layout_for(data.path); }

    static TempDir* keys_dir;
    static support::KeyPair* maker;
    static support::KeyPair* stranger;
    static std::optional<test_support::TestCertificate>* certificate;

    // The updater's data folder, new for each test, so no version is installed at the start.
    // Packages and signatures are prepared in `work`, which keeps them out of the listings taken
    // of the layout.
    TempDir data;
    TempDir work;
    std::optional<HttpTestServer> server;
    // Guards `release` and `raw_manifest`, which the tests write and the server's handler reads.
    std::mutex mutex;
    std::optional<Release> release;
    // When set, sent verbatim as the manifest in place of the one built from `release`.
    std::optional<std::string> raw_manifest;
};
TempDir* Updater::keys_dir = nullptr;
support::KeyPair* Updater::maker = nullptr;
support::KeyPair* Updater::stranger = nullptr;
std::optional<test_support::TestCertificate>* Updater::certificate = nullptr;

TEST_F(Updater, ChecksThenInstallsASignedNewerRelease) {
    publish(signed_release("0.1.7", *maker));
    // The result has two levels: `found` is false when the check failed, and `*found` is empty
    // when it succeeded but has nothing newer to offer. Both must be tested before the offer is
    // read.
    const auto found = check_for_update(config());
    ASSERT_TRUE(found) << found.error().full();
    ASSERT_TRUE(*found);
    // Comparing the dumped text also fixes the order of the keys, and shows that the url and
    // signature stay out of this JSON.
    EXPECT_EQ(
        to_json(*found).dump(),
        R"({"available":true,"version":"0.1.7","notes":"Corrections diverses.","pub_date":"2026-12-01T10:00:00Z"})");

    const auto installed = install_update(config());
    ASSERT_TRUE(installed) << installed.error().full();
    EXPECT_EQ(installed->text, "0.1.7");
    // read_symlink returns the text stored in the link, so this also requires the link to be
    // relative to the layout's root.
    EXPECT_EQ(fs::read_symlink(layout().current()), fs::path("versions/0.1.7"));
    // The installed copy is what the next start runs, and it answers.
    const auto target = launch_target(layout(), *parse_version("0.1.6"), "/usr/bin/varnel-medical");
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, fs::canonical(layout().versions() / "0.1.7/bin/varnel-medical"));
    // Nothing of the download is left.
    EXPECT_TRUE(listing(layout().downloads()).empty());

    // The next release keeps this one as the previous copy.
    publish(signed_release("0.1.8", *maker));
    // The running version is now 0.1.7, as after a restart, which makes 0.1.8 newer. The install
    // must move 0.1.7 from current to previous.
    const auto next = install_update(config("0.1.7"));
    ASSERT_TRUE(next) << next.error().full();
    EXPECT_EQ(fs::read_symlink(layout().current()), fs::path("versions/0.1.8"));
    EXPECT_EQ(fs::read_symlink(layout().previous()), fs::path("versions/0.1.7"));

    // Once running it, nothing newer is offered.
    const auto none = check_for_update(config("0.1.8"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// The release script signs and writes the manifest the way the app checks it.
TEST_F(Updater, TheReleaseScriptPublishesWhatTheAppInstalls) {
    // Called mostly for its side effect: it leaves the package in `work`, where the script picks
    // it up. The signature made here isn't served, because the script's own manifest takes its
    // place below.
    Release release = signed_release("0.1.7", *maker);
    const fs::path package = work.path / "varnel-medical_0.1.7.tar.gz";
    const fs::path out = work.path / "publication";
    // Arguments are single-quoted for the shell, so the double quotes in the notes reach the
    // script intact. They test its JSON escaping: the notes must come back unchanged from the
    // check below.
    const int status = support::shell(
        "'" VARNEL_PUBLISH_SCRIPT "' '" + package.string() + "' 0.1.7 linux-x86_64 '" +
        maker->secret_file.string() + "' '" + server->origin() + package_path + "' '" + out.string() +
        "' 'Corrections \"diverses\"' >/dev/null 2>&1");
    ASSERT_EQ(status, 0);
    const auto signature = minisign::parse_signature(support::read_file(out / "varnel-medical_0.1.7.tar.gz.minisig"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(minisign::check_release(*signature, "0.1.7", "linux-x86_64"));
    // Valid for 30 days from now, not a day more.
    EXPECT_TRUE(minisign::check_expiry(*signature, time::now() + std::chrono::days(29)));
    EXPECT_FALSE(minisign::check_expiry(*signature, time::now() + std::chrono::days(31)));
    {
        // The block ends before publish() is called, because publish() locks the same mutex and
        // std::mutex can't be locked twice by one thread.
        std::lock_guard lock(mutex);
        raw_manifest = support::read_file(out / "latest.json");
    }
    // Supplies the package bytes for the download; the manifest still comes from raw_manifest.
    publish(release);
    const auto found = check_for_update(config());
    ASSERT_TRUE(found) << found.error().full();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->notes, "Corrections \"diverses\"");
    const auto installed = install_update(config());
    ASSERT_TRUE(installed) << installed.error().full();
    EXPECT_EQ(installed->text, "0.1.7");
}

TEST_F(Updater, ALegacySignatureIsAcceptedToo) {
    // The package bytes are kept and signed again under another file name. The signature covers
    // the content, so the new name makes no difference.
    Release published = signed_release("0.1.7", *maker);
    const fs::path file = work.path / "legacy.tar.gz";
    support::write_file(file, published.package);
    published.signature =
        support::sign(*maker, file, /*legacy=*/true,
                      "version:0.1.7 platform:linux-x86_64 " + expires_in(std::chrono::days(30)));
    publish(published);
    const auto installed = install_update(config());
    EXPECT_TRUE(installed) << installed.error().full();
}

TEST_F(Updater, RefusedUpdatesChangeNothingOnDisk) {
    // An installed 0.1.7 is current before each attempt.
    publish(signed_release("0.1.7", *maker));
    // Runs as 0.1.6, so 0.1.7 counts as newer and gets installed.
    ASSERT_TRUE(install_update(config()));
    // Holds names and not contents, so a changed target of `current` would go unnoticed here; the
    // loop below checks that link separately.
    const auto before = listing(layout().root);

    const std::string valid = expires_in(std::chrono::days(30));
    Release tampered = signed_release("0.1.8", *maker);
    // Flips a single bit in the middle of the package, after signing. The length and the key stay
    // right, so the content check has to catch it.
    tampered.package[tampered.package.size() / 2] ^= 0x01;
    Release other_key = signed_release("0.1.8", *stranger);
    Release truncated = signed_release("0.1.8", *maker);
    // Announces the full length but sends half the body and closes: for a 1000-byte package,
    // Content-Length says 1000 and 500 bytes arrive. The updater must notice the shortfall and
    // report an incomplete download, not a bad signature.
    truncated.package_response = HttpResponse{
        .raw = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
               std::to_string(truncated.package.size()) + "\r\nConnection: close\r\n\r\n" +
               truncated.package.substr(0, truncated.package.size() / 2)};
    Release missing = signed_release("0.1.8", *maker);
    // The manifest is still served normally, so the failure comes from the download step.
    missing.package_response = HttpResponse{.status = 404, .reason = "Not Found", .body = ""};
    Release swapped = signed_release("0.1.8", *maker);
    // The borrowed signature also names version 0.1.9, yet the case expects the invalid signature
    // message and not the one about another version. This fixes which of the two problems the
    // install reports.
    swapped.signature = signed_release("0.1.9", *maker).signature;  // signature of another package
    // Manifest, trusted comment and signature agree on 0.1.8, but the packaged program prints
    // 0.1.5. That leaves the health check to refuse it.
    Release mislabelled = signed_release("0.1.8", *maker, support::release_tree("0.1.5"));
    Release corrupt = signed_release("0.1.8", *maker);
    {
        // The garbage is signed afresh with the right key and a matching comment. With the old
        // signature the case would stop at the signature check and not reach the unpacking.
        const fs::path file = work.path / "corrupt.tar.gz";
        corrupt.package = "this is not a gzip stream, yet it is signed";
        support::write_file(file, corrupt.package);
        corrupt.signature =
            support::sign(*maker, file, false, "version:0.1.8 platform:linux-x86_64 " + valid);
    }
    // The signature is genuine here too, so the refusal has to come from the entry's path. The
    // checks at the end of the test look for the file it would have left outside.
    Release escaping = signed_release(
        "0.1.8", *maker,
        {support::program_entry("0.1.8"), support::file_entry("../../escaped", "x")});
    // Genuine and consistent in itself; it is refused because the loop below runs as 0.1.7. The
    // next release covers the equal version in the same way.
    Release downgrade = signed_release("0.1.5", *maker);
    Release same = signed_release("0.1.7", *maker);
    Release garbled_signature = signed_release("0.1.8", *maker);
    garbled_signature.signature = "untrusted comment: x\nnot a signature\n";
    // Genuine packages of the maker, signed for another release.
    Release older_package = signed_release("0.1.8", *maker, support::release_tree("0.1.8"),
                                           "version:0.1.6 platform:linux-x86_64 " + valid);
    Release other_platform =
        signed_release("0.1.8", *maker, {}, "version:0.1.8 platform:darwin-aarch64 " + valid);
    // Has a valid expiry but no version or platform word, so the missing release name is what gets
    // reported.
    Release unnamed = signed_release("0.1.8", *maker, {}, "timestamp:1764583200 " + valid);
    // The first version word is right and the second is not. A reader that stopped at the first
    // match would accept this comment.
    Release twice_named = signed_release(
        "0.1.8", *maker, {}, "version:0.1.8 platform:linux-x86_64 version:0.1.6 " + valid);
    // Signed for this release, but no longer to be offered, or never said until when.
    Release expired =
        signed_release("0.1.8", *maker, {},
                       "version:0.1.8 platform:linux-x86_64 " + expires_in(-std::chrono::hours(1)));
    Release no_expiry = signed_release("0.1.8", *maker, {}, "version:0.1.8 platform:linux-x86_64");
    // minisign's own comment has neither an `expires:` word nor a release name. The case expects
    // the message about the missing expiry, so that one takes precedence when both are absent.
    Release legacy_unnamed = signed_release("0.1.8", *maker);
    {
        const fs::path file = work.path / "minisign-default.tar.gz";
        support::write_file(file, legacy_unnamed.package);
        legacy_unnamed.signature = support::sign(*maker, file);  // minisign's own comment
    }

    // `message` is the complete outermost text shown to the user and is compared for equality, so
    // rewording a message in the updater means changing it here as well.
    struct Case {
        const char* what;
        Release release;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tampered package", tampered, "Mise à jour refusée : signature invalide."},
        {"signed by another key", other_key, "Mise à jour refusée : signée par une autre clé."},
        {"signature of another file", swapped, "Mise à jour refusée : signature invalide."},
        {"unreadable signature", garbled_signature, "Mise à jour refusée : signature invalide."},
        {"truncated download", truncated, "Mise à jour interrompue : téléchargement incomplet."},
        {"package missing", missing,
         "Mise à jour impossible : le serveur de mise à jour a répondu HTTP 404."},
        {"program of another version", mislabelled,
         "Mise à jour refusée : la nouvelle version ne démarre pas correctement."},
        {"corrupt archive", corrupt, "Mise à jour refusée : paquet endommagé."},
        {"entry outside the tree", escaping, "Mise à jour refusée : paquet non conforme."},
        {"older version", downgrade,
         "Mise à jour refusée : la version proposée n'est pas plus récente."},
        {"same version", same, "Mise à jour refusée : la version proposée n'est pas plus récente."},
        {"signed for another version", older_package,
         "Mise à jour refusée : la signature ne correspond pas à cette version."},
        {"signed for another platform", other_platform,
         "Mise à jour refusée : la signature ne correspond pas à cette version."},
        {"signature naming no release", unnamed,
         "Mise à jour refusée : la signature ne correspond pas à cette version."},
        {"signature naming two versions", twice_named,
         "Mise à jour refusée : la signature ne correspond pas à cette version."},
        {"minisign's default comment", legacy_unnamed,
         "Mise à jour refusée : la signature de cette version ne porte pas de date d'expiration."},
        {"expired signature", expired,
         "Mise à jour refusée : la signature de cette version a expiré ; le serveur de mise à jour "
         "ne propose pas la version à jour."},
        {"signature without expiry", no_expiry,
         "Mise à jour refusée : la signature de cette version ne porte pas de date d'expiration."},
    };
    // The cases share one data folder. This works because a refusal must leave 0.1.7 installed,
    // which is checked after each attempt before the next one starts.
    for (const auto& [what, release, message] : cases) {
        publish(release);
        const auto refused = install_update(config("0.1.7"));
        ASSERT_FALSE(refused) << what;
        EXPECT_EQ(refused.error().outermost(), message) << what << ": " << refused.error().full();
        EXPECT_EQ(listing(layout().root), before) << what;
        EXPECT_EQ(fs::read_symlink(layout().current()), fs::path("versions/0.1.7")) << what;
    }
    // Another key's signature is refused before the package is even fetched.
    const auto package_requests = [this] {
        // Counts package downloads in the server's request log, leaving manifest requests out.
        const auto requests = server->requests();
        return std::count_if(requests.begin(), requests.end(), [](const HttpRequest& request) {
            return request.target == package_path;
        });
    };
    // So is an expired one.
    const auto fetched = package_requests();
    for (const Release& early : {other_key, expired}) {
        publish(early);
        EXPECT_FALSE(install_update(config("0.1.7")));
        EXPECT_EQ(package_requests(), fetched);
    }
    // The entry "../../escaped" climbs two levels from wherever it is unpacked, so both the data
    // folder and its parent are searched.
    EXPECT_FALSE(fs::exists(data.path / "escaped"));
    EXPECT_FALSE(fs::exists(data.path.parent_path() / "escaped"));
}

// A server that keeps serving a release its maker signed for a while only
// (it should have been replaced since) gets nothing offered to the doctor.
TEST_F(Updater, TheCheckRefusesAReleaseWhoseSignatureExpiredOrNeverDoes) {
    // The comments are properly signed by the maker, so the refusals come from what they say. An
    // unreadable date such as "bientôt" gets the same message as a missing one, and a comment
    // naming 0.1.5 is refused because the manifest announces 0.1.7.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"version:0.1.7 platform:linux-x86_64 " + expires_in(-std::chrono::hours(1)),
         minisign::expired_message},
        {"version:0.1.7 platform:linux-x86_64", minisign::no_expiry_message},
        {"version:0.1.7 platform:linux-x86_64 expires:bientôt", minisign::no_expiry_message},
        {"version:0.1.5 platform:linux-x86_64 " + expires_in(std::chrono::days(30)),
         minisign::other_release_message},
    };
    for (const auto& [comment, message] : cases) {
        SCOPED_TRACE(comment);
        publish(signed_release("0.1.7", *maker, {}, comment));
        const auto refused = check_for_update(config());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), message);
    }
    Release forged = signed_release("0.1.7", *maker);
    // A comment changed after signing, to push the expiry further.
    {
        auto parsed = minisign::parse_signature(forged.signature);
        ASSERT_TRUE(parsed);
        // Edits the trusted comment inside the .minisig text and leaves the signature lines
        // untouched. minisign's second signature covers this comment, so the check must fail even
        // though the package itself still matches.
        const auto at = forged.signature.find(parsed->trusted_comment);
        const std::string later = expires_in(std::chrono::days(3650));
        std::string comment = parsed->trusted_comment;
        // Replaces from `expires:` to the end, which works because signed_release() puts that word
        // last.
        comment.replace(comment.find("expires:"), std::string::npos, later);
        forged.signature.replace(at, parsed->trusted_comment.size(), comment);
    }
    publish(forged);
    const auto refused = check_for_update(config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), minisign::bad_signature_message);
}

TEST_F(Updater, TheCheckAnswersNoUpdateOrFails) {
    struct Case {
        const char* what;
        // With both `release` and `raw_manifest` empty the server answers 404 for the manifest.
        std::optional<Release> release;
        std::optional<std::string> raw_manifest;
        bool fails;
    };
    // Separates "nothing to offer" from a real failure. A newer 0.2.0 with no linux-x86_64 entry
    // counts as no update, while a missing or unparsable manifest is an error.
    const std::vector<Case> cases = {
        {"older", signed_release("0.1.5", *maker), std::nullopt, false},
        {"same", signed_release("0.1.6", *maker), std::nullopt, false},
        {"other platforms only", std::nullopt,
         R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://x.example/p","signature":"eA=="}}})",
         false},
        {"no manifest", std::nullopt, std::nullopt, true},
        {"unreadable manifest", std::nullopt, "<html>", true},
    };
    for (const auto& [what, published, raw, fails] : cases) {
        {
            // Both fields are set in each round, so the raw manifest of one case can't hide the
            // release of the next.
            std::lock_guard lock(mutex);
            release = published;
            raw_manifest = raw;
        }
        const auto answer = check_for_update(config());
        // `!answer` is true on an error, so it must equal `fails`; the offer inside is read just
        // when there was no error.
        EXPECT_EQ(!answer, fails) << what;
        if (answer) {
            EXPECT_FALSE(*answer) << what;
        }
    }
}

TEST_F(Updater, OnlyAVerifiedHttpsServerIsUsed) {
    publish(signed_release("0.1.7", *maker));
    // A plain http:// server address.
    HttpTestServer plain;
    // The remaining settings stay valid, so the http address is the one reason to refuse. The
    // empty request log at the end shows that the refusal came before any contact with that
    // server.
    auto over_http = config();
    over_http.server = plain.origin();
    auto refused = check_for_update(over_http);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().outermost().find("seul https est accepté"), std::string::npos);

    // A server whose certificate is not trusted (the system's authorities only).
    auto untrusted = config();
    untrusted.ca_file.reset();
    const auto not_installed = install_update(untrusted);
    ASSERT_FALSE(not_installed);
    EXPECT_EQ(not_installed.error().outermost(),
              "Mise à jour refusée : la connexion sécurisée au serveur de mise à jour a échoué.");
    EXPECT_FALSE(fs::exists(layout().current()));
    EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(Updater, ABuildWithAnUnreadableKeyAsksNothing) {
    publish(signed_release("0.1.7", *maker));
    auto misconfigured = config();
    misconfigured.public_key = "bm90IGEga2V5";  // Base64, but not of a .pub file
    const auto checked = check_for_update(misconfigured);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().outermost(), "Mise à jour impossible : clé publique mal configurée.");
    // Checking and installing must each refuse the key by themselves, since an install can be
    // started without a check before it.
    const auto installed = install_update(misconfigured);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().outermost(),
              "Mise à jour impossible : clé publique mal configurée.");
    // Covers both calls: the key is read before the manifest is requested.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Updater, AnOversizedPackageIsRefusedWhileItArrives) {
    publish(signed_release("0.1.7", *maker));
    auto limited = config();
    // Far below the size of even this small gzip package, so the limit is reached during the
    // download.
    limited.max_package_bytes = 64;
    const auto refused = install_update(limited);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(),
              "Mise à jour refusée : le fichier proposé dépasse la taille permise.");
    EXPECT_TRUE(listing(layout().downloads()).empty());
    // symlink_status doesn't follow the link, so a `current` pointing at a missing folder would
    // also count as existing and fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout().current())));
}

}  // namespace
}  // namespace varnel::update
