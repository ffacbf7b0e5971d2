#include <gtest/gtest.h>

#include "update/manifest.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"
#include "util/base64.hpp"

namespace varnel::update {
namespace {

struct OrderCase {
    const char* offered;
    const char* running;
    bool newer;
};

void PrintTo(const OrderCase& c, std::ostream* out) {
    *out << c.offered << " vs " << c.running;
}

class VersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, OnlyStrictlyNewerIsOffered) {
    const auto& [offered, running, newer] = GetParam();
    const auto a = parse_version(offered);
    const auto b = parse_version(running);
    ASSERT_TRUE(a && b) << offered << " / " << running;
    EXPECT_EQ(is_newer(*a, *b), newer) << offered << " vs " << running;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrder,
    testing::Values(
        OrderCase{"0.1.7", "0.1.6", true}, OrderCase{"0.1.6", "0.1.6", false},
        OrderCase{"0.1.5", "0.1.6", false}, OrderCase{"0.2.0", "0.1.99", true},
        OrderCase{"1.0.0", "0.9.9", true},
        // Numbers, not text: 10 comes after 9.
        OrderCase{"0.1.10", "0.1.9", true}, OrderCase{"0.10.0", "0.9.0", true},
        // A pre-release comes before its release, after the one before.
        OrderCase{"0.2.0-rc.1", "0.2.0", false}, OrderCase{"0.2.0", "0.2.0-rc.1", true},
        OrderCase{"0.2.0-rc.1", "0.1.6", true}, OrderCase{"0.2.0-rc.2", "0.2.0-rc.1", true},
        OrderCase{"0.2.0-rc.10", "0.2.0-rc.9", true}, OrderCase{"0.2.0-beta", "0.2.0-alpha", true},
        OrderCase{"0.2.0-alpha.1", "0.2.0-alpha", true},
        // Build metadata plays no part.
        OrderCase{"0.1.7+build.5", "0.1.7", false}, OrderCase{"0.1.7", "0.1.7+build.5", false}));

TEST(Version, RefusesWhatIsNotAPlainVersion) {
    for (const char* text : {"", "0.1", "0.1.7.1", "v0.1.7", "01.1.7", "0.1.-7", "0.1.7-",
                             "0.1.7-rc..1", "0.1.7-../x", "../0.1.7", "0.1.7/..", "0.1.7 ",
                             " 0.1.7", "a.b.c", "99999999999.0.0", "0.1.7+", "0.1.7-rc/1"}) {
        EXPECT_FALSE(parse_version(text)) << "« " << text << " »";
    }
    const auto version = parse_version("0.2.0-rc.1+linux");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 0u);
    EXPECT_EQ(version->minor, 2u);
    EXPECT_EQ(version->patch, 0u);
    EXPECT_EQ(version->pre_release, "rc.1");
    EXPECT_EQ(version->text, "0.2.0-rc.1+linux");
}

const std::string signature_text = "untrusted comment: x\nRUS…\ntrusted comment: y\nZZZ\n";

std::string manifest_with(const std::string& platforms, const std::string& version = "\"0.1.7\"") {
    return R"({"version":)" + version +
           R"(,"notes":"Corrections.","pub_date":"2026-12-01T10:00:00Z","platforms":)" + platforms +
           "}";
}

std::string package_json(const std::string& url) {
    return R"({"url":")" + url + R"(","signature":")" + base64::encode(signature_text) + R"("})";
}

TEST(Manifest, ReadsTheReleaseAndThePackageOfThisPlatform) {
    const auto manifest = parse_manifest(
        manifest_with(R"({"darwin-aarch64":)" + package_json("https://u.example/mac.tar.gz") +
                      R"(,"linux-x86_64":)" + package_json("https://u.example/linux.tar.gz") + "}"),
        this_platform);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->version.text, "0.1.7");
    EXPECT_EQ(manifest->notes, "Corrections.");
    EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
    ASSERT_TRUE(manifest->package);
    EXPECT_EQ(manifest->package->url, "https://u.example/linux.tar.gz");
    EXPECT_EQ(manifest->package->signature, signature_text);
}

TEST(Manifest, AReleaseWithoutThisPlatformHasNoPackage) {
    const auto manifest = parse_manifest(
        manifest_with(R"({"darwin-aarch64":)" + package_json("https://u.example/m.tar.gz") + "}"),
        this_platform);
    ASSERT_TRUE(manifest);
    EXPECT_FALSE(manifest->package);
}

TEST(Manifest, RefusesWhatCannotBeTrusted) {
    const std::string good = package_json("https://u.example/p.tar.gz");
    struct Case {
        const char* what;
        std::string json;
    };
    const Case cases[] = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"no version", R"({"platforms":{}})"},
        {"numeric version", manifest_with("{}", "17")},
        {"version that is a path", manifest_with("{}", "\"../../bin\"")},
        {"no platforms", R"({"version":"0.1.7"})"},
        {"platforms not an object", manifest_with("[]")},
        {"notes not text", R"({"version":"0.1.7","notes":3,"platforms":{}})"},
        {"package not an object", manifest_with(R"({"linux-x86_64":"x"})")},
        {"no url", manifest_with(R"({"linux-x86_64":{"signature":"eA=="}})")},
        {"plain http url",
         manifest_with(R"({"linux-x86_64":)" + package_json("http://u.example/p.tar.gz") + "}")},
        {"file url",
         manifest_with(R"({"linux-x86_64":)" + package_json("file:///etc/passwd") + "}")},
        {"no signature", manifest_with(R"({"linux-x86_64":{"url":"https://u.example/p.tar.gz"}})")},
        {"signature not Base64",
         manifest_with(
             R"({"linux-x86_64":{"url":"https://u.example/p.tar.gz","signature":"%%%"}})")},
    };
    for (const auto& [what, json] : cases) {
        const auto manifest = parse_manifest(json, this_platform);
        EXPECT_FALSE(manifest) << what;
    }
    EXPECT_TRUE(parse_manifest(manifest_with(R"({"linux-x86_64":)" + good + "}"), this_platform));
}

TEST(UpdateConfig, ManifestUrlAndAnswers) {
    UpdateConfig config;
    config.server = "https://updates.example.fr//";
    EXPECT_EQ(config.manifest_url(), "https://updates.example.fr/api/updater/latest.json");
    EXPECT_FALSE(config.enabled());
    config.public_key = "x";
    EXPECT_TRUE(config.enabled());

    EXPECT_EQ(to_json(std::nullopt).dump(), R"({"available":false})");
    auto version = parse_version("0.1.7");
    ASSERT_TRUE(version);
    EXPECT_EQ(to_json(AvailableUpdate{*version, "n", "d"}).dump(),
              R"({"available":true,"version":"0.1.7","notes":"n","pub_date":"d"})");
}

TEST(UpdateConfig, WithoutServerOrKeyThereIsNoUpdate) {
    const auto built_in = UpdateConfig::built_in("/tmp/data");
    EXPECT_EQ(built_in.running_version, VARNEL_VERSION);

    for (auto [server, key] :
         {std::pair{"", ""}, std::pair{"https://u.example", ""}, std::pair{"", "a2V5"}}) {
        UpdateConfig config;
        config.server = server;
        config.public_key = key;
        config.running_version = "0.1.6";
        const auto answer = check_for_update(config);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(*answer);
        const auto refused = install_update(config);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(),
                  "Mise à jour impossible : cette version n'a pas de service de mise à jour.");
    }
}

}  // namespace
}  // namespace varnel::update
