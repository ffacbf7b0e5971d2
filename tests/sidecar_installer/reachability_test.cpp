#include "stt/install/reachability.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar_installer/closed_port.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace varnel::stt::install::reachability {
namespace {

namespace fs = std::filesystem;
using test_support::ClosedPort;
using test_support::HttpResponse;
using test_support::HttpTestServer;
using test_support::TempDir;
using ::testing::HasSubstr;

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

TEST(PackageIndex, TakenWhereEachToolLooksForIt) {
    struct Case {
        std::string name;
        Tool tool;
        install_process::Environment env;
        // Files under the test's folder: "work/" is where the tool runs,
        // "home/" is HOME, "xdg/" the system configuration folder.
        std::vector<std::pair<std::string, std::string>> files;
        std::string expected;
    };
    const std::string pypi(default_index);
    const std::vector<Case> cases = {
        {"uv, nothing set", Tool::uv, {}, {}, pypi},
        {"pip, nothing set", Tool::pip, {}, {}, pypi},
        {"uv's variables, the newer first",
         Tool::uv,
         {"UV_INDEX_URL=http://old/simple", "UV_DEFAULT_INDEX=http://new/simple"},
         {},
         "http://new/simple"},
        {"uv's older variable",
         Tool::uv,
         {"UV_INDEX_URL=http://old/simple"},
         {},
         "http://old/simple"},
        {"pip reads its own variable only",
         Tool::pip,
         {"UV_DEFAULT_INDEX=http://uv/simple", "PIP_INDEX_URL=http://pip/simple"},
         {},
         "http://pip/simple"},
        {"the requirements file first, variables expanded",
         Tool::uv,
         {"UV_DEFAULT_INDEX=http://env/simple", "MIRROR=http://mirror"},
         {{"work/requirements.txt",
           "# pinned\n--index-url ${MIRROR}/simple # the cabinet's\nnumpy\n"}},
         "http://mirror/simple"},
        {"-i in the requirements file",
         Tool::pip,
         {"PIP_INDEX_URL=http://env/simple"},
         {{"work/requirements.txt", "-i http://short/simple\nnumpy==2.1.3\n"}},
         "http://short/simple"},
        {"the project's uv.toml, its [pip] table first",
         Tool::uv,
         {},
         {{"work/uv.toml",
           "index-url = \"http://top/simple\"\n[pip]\nindex-url = \"http://pip/simple\"\n"}},
         "http://pip/simple"},
        {"pyproject.toml's default index",
         Tool::uv,
         {},
         {{"work/pyproject.toml",
           "[project]\nname = \"x\"\n\n[[tool.uv.index]]\nname = \"other\"\nurl = "
           "\"http://other/simple\"\n\n[[tool.uv.index]]\nname = \"cabinet\"\nurl = "
           "\"http://cabinet/simple\"\ndefault = true\n"}},
         "http://cabinet/simple"},
        {"the user's uv.toml",
         Tool::uv,
         {},
         {{"home/.config/uv/uv.toml", "index-url = 'http://user/simple'  # comment\n"}},
         "http://user/simple"},
        {"UV_NO_CONFIG",
         Tool::uv,
         {"UV_NO_CONFIG=1"},
         {{"home/.config/uv/uv.toml", "index-url = \"http://user/simple\"\n"}},
         pypi},
        {"UV_CONFIG_FILE instead of the others",
         Tool::uv,
         {"UV_CONFIG_FILE={root}/chosen.toml"},
         {{"home/.config/uv/uv.toml", "index-url = \"http://user/simple\"\n"},
          {"chosen.toml", "[pip]\nindex-url = \"http://chosen/simple\"\n"}},
         "http://chosen/simple"},
        {"pip.conf: [install] over [global]",
         Tool::pip,
         {},
         {{"home/.config/pip/pip.conf",
           "[install]\nindex_url = http://install/simple\n[global]\nindex-url = "
           "http://global/simple\n"}},
         "http://install/simple"},
        {"pip.conf: the user's over the system's",
         Tool::pip,
         {},
         {{"xdg/pip/pip.conf", "[global]\nindex-url = http://system/simple\n"},
          {"home/.pip/pip.conf", "[global]\nindex-url = http://user/simple\n"}},
         "http://user/simple"},
        {"PIP_CONFIG_FILE read last",
         Tool::pip,
         {"PIP_CONFIG_FILE={root}/extra.conf"},
         {{"home/.config/pip/pip.conf", "[global]\nindex-url = http://user/simple\n"},
          {"extra.conf", "[global]\nindex-url = http://extra/simple\n"}},
         "http://extra/simple"},
        {"PIP_CONFIG_FILE=/dev/null: no configuration",
         Tool::pip,
         {"PIP_CONFIG_FILE=/dev/null"},
         {{"home/.config/pip/pip.conf", "[global]\nindex-url = http://user/simple\n"}},
         pypi},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir root;
        const fs::path work = root.path / "work";
        fs::create_directories(work);
        write(work / "requirements.txt", "numpy==2.1.3\n");
        for (const auto& [relative, content] : test.files) write(root.path / relative, content);
        install_process::Environment env = {"HOME=" + (root.path / "home").string(),
                                            "XDG_CONFIG_DIRS=" + (root.path / "xdg").string()};
        for (auto entry : test.env) {
            if (const auto at = entry.find("{root}"); at != std::string::npos)
                entry.replace(at, 6, root.path.string());
            env.push_back(entry);
        }
        EXPECT_EQ(package_index(test.tool, env, work, work / "requirements.txt"), test.expected);
    }
}

TEST(ModelHost, HfEndpointOrThePublicHub) {
    EXPECT_EQ(model_host({"HF_ENDPOINT=http://127.0.0.1:9/"}), "http://127.0.0.1:9/");
    EXPECT_EQ(model_host({"HF_ENDPOINT="}), "https://huggingface.co");
    EXPECT_EQ(model_host({}), "https://huggingface.co");
}

TEST(ShownAddress, LeavesOutUserAndPassword) {
    EXPECT_EQ(shown_address("https://user:secret@mirror.example/simple"),
              "https://mirror.example/simple");
    EXPECT_EQ(shown_address("https://mirror.example/simple?a=b@c"),
              "https://mirror.example/simple?a=b@c");
    EXPECT_EQ(shown_address("https://pypi.org/simple"), "https://pypi.org/simple");
}

constexpr auto limit = std::chrono::seconds(10);

TEST(Probe, ConnectsAndShakesHandsWithTheHost) {
    HttpTestServer plain;
    ClosedPort closed;
    TempDir certificates;
    const auto certificate = test_support::make_test_certificate(certificates.path);
    ASSERT_TRUE(certificate);
    HttpTestServer tls(*certificate);
    ASSERT_TRUE(plain.started() && tls.started());

    const auto answered = probe(plain.origin() + "/simple", {}, limit);
    EXPECT_EQ(answered.answered, true) << answered.reason;
    EXPECT_TRUE(plain.requests().empty()) << "nothing is asked of the server";

    const auto refused = probe(closed.origin() + "/simple", {}, limit);
    EXPECT_EQ(refused.answered, false);
    EXPECT_FALSE(refused.reason.empty());

    // The connection opens but the handshake fails: a certificate this
    // machine does not trust is no index the tools could use.
    const auto untrusted = probe(tls.origin(), {}, limit);
    EXPECT_EQ(untrusted.answered, false);
    EXPECT_GE(tls.connections(), 1U);

    const auto unknown = probe("file:///srv/wheels", {}, limit);
    EXPECT_EQ(unknown.answered, std::nullopt);
}

TEST(Probe, GoesThroughTheToolsProxy) {
    HttpTestServer target;
    HttpTestServer proxy;
    proxy.always(HttpResponse{.status = 200, .reason = "Connection established", .body = ""});
    ClosedPort closed;
    const std::string url = target.origin() + "/simple";
    const std::string authority = url.substr(7, url.find('/', 7) - 7);

    EXPECT_EQ(probe(url, {"http_proxy=" + closed.origin()}, limit).answered, false);
    EXPECT_EQ(probe(url, {"HTTP_PROXY=" + closed.origin(), "no_proxy=127.0.0.1"}, limit).answered,
              true);
    // A tunnel to the host itself is asked for: the proxy alone says nothing of it.
    EXPECT_EQ(probe(url, {"all_proxy=" + proxy.origin()}, limit).answered, true);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, authority);
}

TEST(Probe, BothAtOnce) {
    HttpTestServer host;
    ClosedPort closed;
    const auto both = probe_both(closed.origin() + "/simple", host.origin(), {}, limit);
    EXPECT_EQ(both.index.answered, false);
    EXPECT_EQ(both.model_host.answered, true);
    const std::string text = report(both);
    EXPECT_THAT(text, HasSubstr("- dépôt des paquets Python (" + closed.origin() +
                                "/simple) : ne répond pas ("));
    EXPECT_THAT(text, HasSubstr("- serveur du modèle de reconnaissance (" + host.origin() +
                                ") : répond\n"));
}

}  // namespace
}  // namespace varnel::stt::install::reachability
