/*
 * Checks how minisign keys and signatures are parsed, verified and tested for expiry, using key
 * pairs and signatures made during the run. A signature text goes through parse_signature and
 * then, with a parsed public key, through verify_file; check_expiry reads only the trusted
 * comment, so its cases need no key at all. Two key pairs are shared by the whole suite, one for
 * the expected maker and one for a stranger, while the signed files belong to a single test.
 * Refusals are compared by message, which shows which check stopped a signature.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/update_support.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"

namespace varnel::update::minisign {
namespace {

using test_support::TempDir;
namespace support = test_support::update;

class Minisign : public testing::Test {
protected:
    // Runs once for the suite, so the tests share two key pairs instead of making new ones each
    // time. The folder has to exist first, because the key files are written into it.
    static void SetUpTestSuite() {
        dir = new TempDir;
        maker = new support::KeyPair(support::make_key_pair(dir->path, "maker"));
        stranger = new support::KeyPair(support::make_key_pair(dir->path, "stranger"));
    }
    static void TearDownTestSuite() {
        delete maker;
        delete stranger;
        delete dir;
    }

    // Goes through the configured form of the key, so the verification tests depend on that parser
    // as well.
    PublicKey maker_key() const {
        auto key = parse_configured_key(maker->configured());
        if (!key) ADD_FAILURE() << key.error().full();
        return *key;
    }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const auto path = local.path / name;
        support::write_file(path, content);
        return path;
    }

    // Static pointers give the shared objects a fixed lifetime between the two suite hooks.
    // `local` is an ordinary member and so is a fresh folder for each test.
    static TempDir* dir;
    static support::KeyPair* maker;
    static support::KeyPair* stranger;
    TempDir local;
};
TempDir* Minisign::dir = nullptr;
support::KeyPair* Minisign::maker = nullptr;
support::KeyPair* Minisign::stranger = nullptr;

TEST_F(Minisign, TheConfiguredKeyIsTheBase64OfThePubFile) {
    const std::string configured = maker->configured();
    // The whole .pub file (its comment names the key id without leading
    // zeros, so its length varies from key to key).
    EXPECT_EQ(base64::decode(configured), support::read_file(maker->public_file));
    // The setting is the Base64 of the whole file and the other parser takes the file's plain
    // text; both have to end in the same key and key id.
    const auto from_setting = parse_configured_key(configured);
    const auto from_file = parse_public_key_file(support::read_file(maker->public_file));
    ASSERT_TRUE(from_setting && from_file);
    EXPECT_EQ(from_setting->key, from_file->key);
    EXPECT_EQ(from_setting->key_id, from_file->key_id);
}

TEST_F(Minisign, BothSignatureFormsOfTheMakerVerify) {
    // The file has 200,003 bytes, so verification is also tried on more than a few short lines.
    const auto file = write("package.tar.gz", std::string(200'000, 'x') + "end");
    for (const bool legacy : {false, true}) {
        const auto signature = parse_signature(support::sign(*maker, file, legacy));
        ASSERT_TRUE(signature) << signature.error().full();
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_NE(signature->trusted_comment.find("file:package.tar.gz"), std::string::npos);
        const auto verified = verify_file(maker_key(), *signature, file);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error().full();
    }
}

TEST_F(Minisign, RefusesAlteredFilesCommentsAndOtherKeys) {
    const auto file = write("package.tar.gz", "the real package");
    for (const bool legacy : {false, true}) {
        const std::string text = support::sign(*maker, file, legacy);
        auto signature = parse_signature(text);
        ASSERT_TRUE(signature);

        // Same length, with only the last letter changed from e to E. The key id still matches, so
        // the refusal has to come from the content.
        const auto altered = write("altered.tar.gz", "the real packagE");
        auto refused = verify_file(maker_key(), *signature, altered);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), bad_signature_message);

        // The trusted comment is covered by the global signature.
        auto forged_comment = *signature;
        forged_comment.trusted_comment += " version:9.9.9";
        refused = verify_file(maker_key(), forged_comment, file);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), bad_signature_message);

        // Another key's signature, and another key's signature claiming our key id.
        const auto other = parse_signature(support::sign(*stranger, file, legacy));
        // The stranger's signature is valid for this file, but its key id is not the maker's,
        // which gives a message of its own.
        ASSERT_TRUE(other);
        refused = verify_file(maker_key(), *other, file);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), other_key_message);
        // With the maker's key id copied in, the id comparison passes and the signature check
        // itself has to refuse. The id only selects a key; it proves nothing.
        auto impostor = *other;
        impostor.key_id = maker_key().key_id;
        refused = verify_file(maker_key(), impostor, file);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), bad_signature_message);
    }
}

TEST(MinisignExpiry, TheTrustedCommentSaysUntilWhenAReleaseIsOffered) {
    const auto at = [](const char* text) { return *time::parse_rfc3339(text); };
    struct Case {
        std::string comment;
        const char* now;
        std::string_view refusal;  // empty when accepted
    };
    // The expiry instant itself is already too late: 01:59:59 passes and 02:00:00 does not. 03:00
    // at +01:00 is the same instant as 02:00Z, and a tab separates fields as a space does. Two
    // expiry fields are refused rather than one being picked, and "noexpires:" does not count as
    // the field.
    const std::vector<Case> cases = {
        {"version:0.1.7 expires:2027-01-16T02:00:00Z", "2027-01-16T01:59:59Z", {}},
        {"expires:2027-01-16T03:00:00+01:00\tversion:0.1.7", "2027-01-16T01:59:59Z", {}},
        {"version:0.1.7 expires:2027-01-16T02:00:00Z", "2027-01-16T02:00:00Z", expired_message},
        {"version:0.1.7 expires:2027-01-16T02:00:00Z", "2028-01-01T00:00:00Z", expired_message},
        {"version:0.1.7 platform:linux-x86_64", "2027-01-01T00:00:00Z", no_expiry_message},
        {"version:0.1.7 expires:", "2027-01-01T00:00:00Z", no_expiry_message},
        {"version:0.1.7 expires:2027-13-01T00:00:00Z", "2027-01-01T00:00:00Z", no_expiry_message},
        {"expires:2027-01-16T02:00:00Z expires:2099-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
         no_expiry_message},
        {"version:0.1.7 noexpires:2099-01-01T00:00:00Z", "2027-01-01T00:00:00Z", no_expiry_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment + " @ " + c.now);
        Signature signature;
        // Nothing is signed here: check_expiry looks only at this text, so a caller has to verify
        // the signature separately before relying on the date.
        signature.trusted_comment = c.comment;
        auto checked = check_expiry(signature, at(c.now));
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().full();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().outermost(), c.refusal);
        }
    }
}

TEST_F(Minisign, UnreadableKeysAndSignaturesAreRefused) {
    const auto file = write("f", "content");
    const std::string good = support::sign(*maker, file);
    // Splits the signature into lines without their newlines, so that a case can swap a single
    // line and leave the other three valid.
    const auto lines = [&] {
        std::vector<std::string> out;
        std::string rest = good;
        for (std::size_t end; (end = rest.find('\n')) != std::string::npos;
             rest.erase(0, end + 1)) {
            out.push_back(rest.substr(0, end));
        }
        return out;
    }();
    ASSERT_EQ(lines.size(), 4u);
    const auto join = [](std::initializer_list<std::string> parts) {
        std::string text;
        for (const auto& part : parts) text += part + "\n";
        return text;
    };
    // The decoded line has 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
    // signature. The cases below cut it to 73, or replace the first 2 and keep the length.
    const std::string signature_body = *base64::decode(lines[1]);
    struct Case {
        const char* what;
        std::string text;
    };
    const Case signatures[] = {
        {"empty", ""},
        {"three lines", join({lines[0], lines[1], lines[2]})},
        {"no untrusted comment", join({"hello", lines[1], lines[2], lines[3]})},
        {"no trusted comment", join({lines[0], lines[1], "comment: x", lines[3]})},
        {"signature not Base64", join({lines[0], "!!!", lines[2], lines[3]})},
        {"signature too short",
         join({lines[0], base64::encode(signature_body.substr(0, 73)), lines[2], lines[3]})},
        {"unknown algorithm",
         join({lines[0], base64::encode("Xx" + signature_body.substr(2)), lines[2], lines[3]})},
        {"global signature too short",
         join({lines[0], lines[1], lines[2], base64::encode(std::string(63, 'a'))})},
    };
    for (const auto& [what, text] : signatures) EXPECT_FALSE(parse_signature(text)) << what;
    // Windows line ends are read the same.
    std::string crlf;
    for (const auto& line : lines) crlf += line + "\r\n";
    EXPECT_TRUE(parse_signature(crlf));

    const std::string pub = support::read_file(maker->public_file);
    // The key line follows the comment line. Its 42 bytes (2 for the algorithm, 8 for the key id,
    // 32 for the key) make 42 / 3 * 4 = 56 Base64 characters without padding.
    const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
    const std::string key_body = *base64::decode(key_line);
    const Case keys[] = {
        {"empty", ""},
        {"not Base64", "%%%%"},
        {"comment only", base64::encode("untrusted comment: minisign public key\n")},
        {"key too short",
         base64::encode("untrusted comment: x\n" + base64::encode(key_body.substr(0, 41)) + "\n")},
        {"unknown algorithm", base64::encode("untrusted comment: x\n" +
                                             base64::encode("Xy" + key_body.substr(2)) + "\n")},
        {"two key lines",
         base64::encode("untrusted comment: x\n" + key_line + "\n" + key_line + "\n")},
    };
    for (const auto& [what, text] : keys) EXPECT_FALSE(parse_configured_key(text)) << what;
    // A bare key line (the form `minisign -P` takes) is read too.
    EXPECT_TRUE(parse_configured_key(base64::encode(key_line)));
}

}  // namespace
}  // namespace varnel::update::minisign
