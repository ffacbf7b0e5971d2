#include "stt/install/model_download.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar_installer/model_hub.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace varnel::stt::install::model_download {
namespace {

namespace fs = std::filesystem;
using install_diagnosis::Kind;
using test_support::ModelHub;
using test_support::TempDir;

using varnel::test_support::read_file;

struct ModelDownload : ::testing::Test {
    ModelHub hub;
    TempDir root;
    fs::path models = root.path / "models";
    Limits limits;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

    ModelSource source() const { return {hub.server.origin(), hub.repo, hub.revision, "ct2"}; }
    Outcome<Downloaded> download() {
        return download_model(source(), models, limits,
                              [this](std::uint64_t done, std::uint64_t total) {
                                  progress.emplace_back(done, total);
                              });
    }
    fs::path folder() const { return model_folder(models, hub.repo, hub.commit); }
    void expect_model_in_place() const {
        for (const char* name : {"ct2/model.bin", "ct2/config.json"}) {
            EXPECT_EQ(read_file(folder() / name), hub.files.at(name).content) << name;
            EXPECT_FALSE(fs::exists(folder() / (std::string(name) + ".part"))) << name;
        }
        EXPECT_TRUE(fs::exists(folder() / ".complete"));
    }
    std::vector<std::string> file_requests() const {
        std::vector<std::string> found;
        for (const auto& request : hub.server.requests()) {
            if (request.target.find("/resolve/") != std::string::npos) {
                found.push_back(request.target.substr(request.target.rfind('/') + 1) + " " +
                                request.header("Range").value_or("-"));
            }
        }
        return found;
    }
};

TEST_F(ModelDownload, FetchesOnlyTheSubfolderAndChecksEachFile) {
    auto done = download();
    ASSERT_TRUE(done) << done.error().error.full();

    EXPECT_EQ(done->commit, hub.commit);
    EXPECT_EQ(done->model_dir, folder() / "ct2");
    EXPECT_EQ(folder(), models / "varnel--test-model" / hub.commit);
    expect_model_in_place();
    EXPECT_FALSE(fs::exists(folder() / "mlx"));
    EXPECT_FALSE(fs::exists(folder() / "README.md"));
    // The files come from the commit the listing named, not from a branch that may move.
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"config.json -", "model.bin -"}));
    ASSERT_FALSE(progress.empty());
    const std::uint64_t total =
        hub.files["ct2/model.bin"].content.size() + hub.files["ct2/config.json"].content.size();
    EXPECT_EQ(progress.back(), std::make_pair(total, total));

    // A second run finds the model complete and fetches nothing.
    ASSERT_TRUE(download());
    EXPECT_EQ(file_requests().size(), 2U);
}

TEST_F(ModelDownload, ACutTransferResumesWhereItStopped) {
    hub.cut_file = "ct2/model.bin";
    hub.cuts_left = 1;
    const auto size = hub.files["ct2/model.bin"].content.size();

    auto done = download();

    ASSERT_TRUE(done) << done.error().error.full();
    expect_model_in_place();
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"config.json -", "model.bin -",
                                        fmt::format("model.bin bytes={}-", size / 2)}));
}

TEST_F(ModelDownload, APartFileLeftByAnEarlierRunIsContinued) {
    const auto& content = hub.files["ct2/model.bin"].content;
    fs::create_directories(folder() / "ct2");
    std::ofstream(folder() / "ct2" / "model.bin.part", std::ios::binary) << content.substr(0, 1000);

    ASSERT_TRUE(download());

    expect_model_in_place();
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"config.json -", "model.bin bytes=1000-"}));
}

TEST_F(ModelDownload, AServerThatIgnoresRangeRestartsTheFile) {
    hub.ignore_range = true;
    fs::create_directories(folder() / "ct2");
    std::ofstream(folder() / "ct2" / "model.bin.part", std::ios::binary) << "stale bytes";

    ASSERT_TRUE(download());

    expect_model_in_place();
}

TEST_F(ModelDownload, AFileWithTheWrongChecksumIsRefusedAndRemoved) {
    for (const char* name : {"ct2/model.bin", "ct2/config.json"}) {
        SCOPED_TRACE(name);
        ModelHub bad;
        bad.wrong_checksum.insert(name);
        TempDir where;
        auto done = download_model({bad.server.origin(), bad.repo, bad.revision, "ct2"}, where.path,
                                   limits);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().diagnosis.kind, Kind::corrupt_download);
        EXPECT_EQ(done.error().diagnosis.title,
                  "Un fichier du modèle de reconnaissance est arrivé abîmé.");
        const fs::path folder = model_folder(where.path, bad.repo, bad.commit);
        EXPECT_FALSE(fs::exists(folder / name));
        EXPECT_FALSE(fs::exists(folder / (std::string(name) + ".part")));
        EXPECT_FALSE(fs::exists(folder / ".complete"));
    }
}

TEST_F(ModelDownload, ServerProblemsAreDiagnosed) {
    struct Case {
        std::string name;
        std::function<void(ModelHub&)> setup;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"unknown repository", [](ModelHub& h) { h.repo = "varnel/other"; }, Kind::other},
        {"server error",
         [](ModelHub& h) {
             h.server.always({.status = 503, .reason = "Unavailable", .body = "{}"});
         },
         Kind::model_server_unreachable},
        {"not JSON", [](ModelHub& h) { h.server.always({.body = "<html>"}); },
         Kind::model_server_unreachable},
        {"a path out of the folder",
         [](ModelHub& h) {
             h.files["ct2/../../escape"] = {"x", false};
         },
         Kind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHub served;
        c.setup(served);
        TempDir where;
        auto done = download_model({served.server.origin(), "varnel/test-model", "main", "ct2"},
                                   where.path, limits);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().diagnosis.kind, c.kind) << done.error().error.full();
        EXPECT_FALSE(done.error().diagnosis.title.empty());
        EXPECT_FALSE(done.error().diagnosis.details.empty());
    }
}

TEST_F(ModelDownload, NoServerListening) {
    hub.server.stop();
    auto done = download();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().diagnosis.kind, Kind::model_server_unreachable);
    EXPECT_EQ(done.error().diagnosis.title,
              "Le serveur du modèle de reconnaissance est injoignable.");
}

TEST_F(ModelDownload, NotEnoughDiskSpaceSaysWhatIsFreeAndNeeded) {
    limits.spare_bytes = 1ULL << 60;
    auto done = download();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().diagnosis.kind, Kind::disk_full);
    EXPECT_THAT(
        done.error().diagnosis.title,
        ::testing::MatchesRegex("Espace disque insuffisant : .* libres, .* nécessaires\\."));
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(ModelDownload, AStopRequestCutsATransferThatHangs) {
    hub.server.set_handler(
        [&](const test_support::HttpRequest& request) -> test_support::HttpResponse {
            if (request.target == hub.listing_path()) return {.body = hub.listing()};
            return {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\nabc", .hang = true};
        });
    std::stop_source stop;
    limits.stop = stop.get_token();
    std::thread stopper([&] {
        (void)hub.server.wait_for_requests(2, std::chrono::seconds(30));
        stop.request_stop();
    });
    auto done = download();
    stopper.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().diagnosis.kind, Kind::stopped);
}

TEST(ModelEndpoint, HttpsOrThisMachineOnly) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> accepted = {
        {std::nullopt, "https://huggingface.co"},
        {"", "https://huggingface.co"},
        {"https://mirror.example.org/", "https://mirror.example.org"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost:9/", "http://localhost:9"},
    };
    for (const auto& [given, expected] : accepted)
        EXPECT_EQ(endpoint_from(given).value_or("refused"), expected);
    for (const char* refused :
         {"http://mirror.example.org", "http://127.0.0.1.example.org", "ftp://x", "file:///tmp"}) {
        EXPECT_FALSE(endpoint_from(std::string(refused))) << refused;
    }
}

TEST(ModelPaths, OnlyPlainRelativePaths) {
    for (const char* good : {"model.bin", "ct2/model.bin", "a/b/c.json", "weird name.txt"})
        EXPECT_TRUE(is_safe_relative_path(good)) << good;
    for (const char* bad : {"", "/etc/passwd", "../x", "ct2/../../x", "ct2//x", "./x", "ct2/.",
                            "a\\b", "a\nb", "ct2/"})
        EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
}

TEST(ModelTransferErrors, AnUnresolvableNameMeansNoInternet) {
    EXPECT_EQ(kind_of_transfer_error(6 /* CURLE_COULDNT_RESOLVE_HOST */), Kind::no_internet);
    EXPECT_EQ(kind_of_transfer_error(5 /* CURLE_COULDNT_RESOLVE_PROXY */), Kind::no_internet);
    EXPECT_EQ(kind_of_transfer_error(7 /* CURLE_COULDNT_CONNECT */),
              Kind::model_server_unreachable);
    EXPECT_EQ(kind_of_transfer_error(28 /* CURLE_OPERATION_TIMEDOUT */),
              Kind::model_server_unreachable);
}

}  // namespace
}  // namespace varnel::stt::install::model_download
