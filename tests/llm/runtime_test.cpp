/*
 * Checks what makes the application ready to work: the stored model keys, the client with its
 * retry worker, the speech engine's files and the connection check. `init_runtime` needs the key
 * first, then builds the client and starts the worker, and tries the engine last. An error about
 * the engine therefore still leaves a working client and worker, which is why several tests ignore
 * its result and look at the state instead. The engine here is made of placeholder files, so no
 * test gets it running.
 */
#include "commands/runtime.hpp"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/words.hpp"
#include "stt/sidecar_layout.hpp"
#include "commands/speech_runtime.hpp"
#include "llm/report_fixture.hpp"

namespace varnel::commands::runtime {
namespace {

using test_support::HttpResponse;
using ::testing::HasSubstr;

constexpr std::string_view not_installed = platform::words::engine_not_installed;

struct Readiness : test_support::ReportsFixture {
    // Writes the bytes straight into the store, without the trimming and provider check of
    // `set_llm_key`, so a test can also plant a key that isn't valid text.
    void seed(std::string_view account, std::string_view value) {
        secrets.seed(account, platform::SecretBytes(value.begin(), value.end()));
    }
    // Leaves a file holding a single newline: enough to exist, not enough to run.
    void touch(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path).put('\n');
    }
    // One bit per file, so that sets combine with `|`: `python | marker` is 1 + 4 = 5.
    enum SidecarFile { python = 1, script = 2, marker = 4 };
    // Adds the named files and removes none, so successive calls accumulate.
    void install_sidecar(int files) {
        if (files & python) touch(stt::sidecar_layout::python(state->data_dir));
        if (files & script) touch(stt::sidecar_layout::entry_script(state->data_dir));
        if (files & marker) touch(stt::sidecar_layout::install_complete(state->data_dir));
    }
    // Sets just the base URL, so everything else, such as the model, takes its default. The client
    // appends `/chat/completions` to it.
    llm::LlmEnvironment local_ovh() const { return {.ovh_ai_base_url = server.origin() + "/v1"}; }
    Result<void> init(const llm::LlmEnvironment& environment) {
        return init_runtime(*state, shell, secrets, environment,
                            {state->timings.llm_request_timeout, {}});
    }
};

TEST_F(Readiness, BootstrapStatusNeverFails) {
    // Calls the function directly so that the provider word can be varied from one check to the
    // next.
    auto status = [&](std::optional<std::string> provider) {
        return to_json(bootstrap_status(*state, secrets, provider)).dump();
    };
    EXPECT_EQ(status(std::nullopt),
              R"({"sidecar_installed":false,"llm_key_present":false,"llm_provider":"ovh"})");

    // The interpreter alone may be a half-finished installation.
    install_sidecar(python);
    EXPECT_EQ(to_json(bootstrap_status(*state, secrets, std::nullopt))["sidecar_installed"], false);
    // Adds the marker to the interpreter already there. The entry script is still absent, yet the
    // status says installed, whereas `init_runtime` refuses that same set of files.
    install_sidecar(marker);
    EXPECT_EQ(to_json(bootstrap_status(*state, secrets, std::nullopt))["sidecar_installed"], true);

    // Content is not examined: a non-UTF-8 key is present.
    seed("ovh_ai_endpoints_key", "\xFF");
    EXPECT_EQ(status(std::nullopt),
              R"({"sidecar_installed":true,"llm_key_present":true,"llm_provider":"ovh"})");
    // Any word but "azure" checks the OVH account and is reported as set.
    EXPECT_EQ(status("Azure"),
              R"({"sidecar_installed":true,"llm_key_present":true,"llm_provider":"Azure"})");
    // The OVH key is present at this point, so false shows that the two accounts are looked up
    // separately.
    EXPECT_EQ(status("azure"),
              R"({"sidecar_installed":true,"llm_key_present":false,"llm_provider":"azure"})");
    seed("azure_openai_api_key", "k");
    EXPECT_EQ(status("azure"),
              R"({"sidecar_installed":true,"llm_key_present":true,"llm_provider":"azure"})");

    // A store that can't be read counts as no key: the status still comes back whole, with no
    // error.
    secrets.set_read_failure(Error("trousseau verrouillé"));
    EXPECT_EQ(status(std::nullopt),
              R"({"sidecar_installed":true,"llm_key_present":false,"llm_provider":"ovh"})");
    auto reply = dispatcher.invoke("bootstrap_status", "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->begin().key(), "sidecar_installed");
}

// An engine folder others could write to is not run; the doctor is told to
// reinstall it.
TEST_F(Readiness, AnEngineOthersCouldChangeIsNotStarted) {
    // All three files are present, so the refusal can come only from the permissions.
    install_sidecar(python | script | marker);
    const auto folder = stt::sidecar_layout::entry_script(state->data_dir).parent_path();
    // `add` keeps the existing rights. Without it the call would replace them with group write
    // alone, and the folder could no longer be read.
    std::filesystem::permissions(folder, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
    auto started = commands::start_speech_engine(*state);
    ASSERT_FALSE(started);
    // The outermost message is the one meant for the doctor; the folder at fault is named in the
    // full error chain.
    EXPECT_EQ(started.error().outermost(),
              "Moteur de transcription refusé : ses fichiers ont pu être modifiés par un autre utilisateur. "
              "Réinstallez-le depuis les paramètres.");
    EXPECT_THAT(started.error().full(), HasSubstr(folder.string() + " : modifiable par d'autres utilisateurs"));
    EXPECT_FALSE(state->sidecar());
}

TEST_F(Readiness, SetLlmKeyTrimsAndAcceptsOnlyTheExactWords) {
    struct Case {
        const char* provider;
        const char* key;
        const char* error;  // nullptr: stored
    };
    // The key is checked before the provider: "mistral" with an empty key reports the key,
    // although the provider is unknown too. Provider words are case-sensitive.
    const Case cases[] = {
        {"ovh", "   ", "clé vide"},
        {"OVH", "abc", "provider inconnu : OVH"},
        {"Azure", "abc", "provider inconnu : Azure"},
        {"mistral", "", "clé vide"},
    };
    for (const auto& c : cases) {
        auto stored = set_llm_key(secrets, c.provider, c.key);
        ASSERT_FALSE(stored) << c.provider;
        EXPECT_EQ(stored.error().outermost(), c.error);
    }
    EXPECT_EQ(secrets.item_count(), 0u);

    // The raw string holds a backslash and an n, which JSON decodes to a line break. Trimming the
    // spaces and that break leaves the 6 bytes of "sk-ovh".
    ASSERT_TRUE(dispatcher.invoke("set_llm_key", R"({"provider":"ovh","key":"  sk-ovh \n"})"));
    ASSERT_TRUE(dispatcher.invoke("set_llm_key", R"({"provider":"azure","key":"az"})"));
    EXPECT_EQ(secrets.stored("ovh_ai_endpoints_key"),
              platform::SecretBytes({'s', 'k', '-', 'o', 'v', 'h'}));
    EXPECT_EQ(secrets.stored("azure_openai_api_key"), platform::SecretBytes({'a', 'z'}));

    secrets.set_write_failure(Error("refusé"));
    EXPECT_EQ(set_llm_key(secrets, "ovh", "k").error().outermost(), platform::words::store_ovh_key);
    EXPECT_EQ(set_llm_key(secrets, "azure", "k").error().outermost(),
              platform::words::store_azure_key);
    // The failed write left the earlier Azure key in place.
    EXPECT_EQ(secrets.stored("azure_openai_api_key"), platform::SecretBytes({'a', 'z'}));
}

TEST_F(Readiness, InitRuntimeBuildsTheClientAndWorkerOnceThenTriesTheEngine) {
    // With the whole set present the engine gets past the file check and fails when it is
    // launched, which gives the spawn error and not the "not installed" one.
    install_sidecar(python | script | marker);
    auto missing_key = init(local_ovh());
    ASSERT_FALSE(missing_key);
    EXPECT_EQ(missing_key.error().outermost(),
              platform::words::ovh_key_missing);
    // A missing key stops everything at the start: no client and no worker, and the engine's error
    // isn't reached.
    EXPECT_FALSE(state->llm());
    EXPECT_TRUE(state->workers.running().empty());

    seed("ovh_ai_endpoints_key", "k");
    auto started = init(local_ovh());
    // The call reports the engine's failure although its first two steps succeeded, as the client
    // and worker below show.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outermost(), platform::words::engine_spawn_failed);
    const auto client = state->llm();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->provider().url(), server.origin() + "/v1/chat/completions");
    EXPECT_EQ(state->workers.running(), std::vector<std::string>{"retry-worker"});

    // Again: the client and the worker stay as they are; only the engine is retried.
    EXPECT_EQ(init(local_ovh()).error().outermost(), platform::words::engine_spawn_failed);
    // Equal to the client kept from the first call, so it was not rebuilt.
    EXPECT_EQ(state->llm(), client);
    EXPECT_EQ(state->workers.running().size(), 1u);
}

TEST_F(Readiness, InitRuntimeNeedsEveryFileOfTheEngine) {
    seed("ovh_ai_endpoints_key", "k");
    // An empty installation, then the three sets that lack exactly one file.
    for (int files : {0, python | marker, python | script, script | marker}) {
        // Cleared on each turn, because otherwise the files of earlier turns would add up to a
        // full installation.
        std::filesystem::remove_all(stt::sidecar_layout::folder(state->data_dir));
        install_sidecar(files);
        auto result = init(local_ovh());
        ASSERT_FALSE(result) << files;
        EXPECT_EQ(result.error().outermost(), not_installed) << files;
    }
    // The client and its worker made by the first call stay.
    EXPECT_TRUE(state->llm());
    // Four calls to `init_runtime` and still one worker.
    EXPECT_EQ(state->workers.running().size(), 1u);
}

TEST_F(Readiness, ACapitalisedAzureBuildsAnOvhClient) {
    // The OVH key is the only one stored. `set_llm_key` refuses the word "Azure", but here it is
    // accepted and falls back to OVH.
    seed("ovh_ai_endpoints_key", "k");
    (void)init({.llm_provider = "Azure"});
    ASSERT_TRUE(state->llm());
    EXPECT_EQ(state->llm()->provider().display_name(), "OVH AI Endpoints");
}

// The whole path: init_runtime starts the worker, whose probe targets the
// configured service; a queued report is made and announced.
TEST_F(Readiness, TheWorkerProbesTheConfiguredHostAndDrainsTheQueue) {
    seed("ovh_ai_endpoints_key", "k");
    // Shortened before `init_runtime` starts the worker, so the test waits for 50 ms cycles
    // instead of the normal delay.
    state->timings.retry_cycle = std::chrono::milliseconds(50);
    const auto id = add_consultation("Le patient tousse.");
    // Queued before the worker exists, so the report is made from what it finds waiting in the
    // database.
    ASSERT_TRUE(storage::repository::pending_cr::enqueue(*state->db->lock(), id));
    server.always(test_support::ok_answer(test_support::report_answer("queued")));
    EXPECT_TRUE(events().empty());

    (void)init(local_ovh());
    ASSERT_TRUE(eventually([&] { return events().size() >= 2; }));
    auto seen = events();
    // The order matters: the service is announced as reachable before the queued report is
    // announced as ready.
    EXPECT_EQ(seen[0], (std::pair<std::string, nlohmann::ordered_json>{"network:status", true}));
    EXPECT_EQ(seen[1], (std::pair<std::string, nlohmann::ordered_json>{"cr:ready", id.to_string()}));
    EXPECT_EQ(stored_report(id), test_support::report_of("queued"));

    server.stop();
    ASSERT_TRUE(eventually([&] { return events().size() >= 3; }));
    // The third event is already the loss of the service, so the cycles in between did not
    // announce an unchanged status again.
    EXPECT_EQ(events()[2], (std::pair<std::string, nlohmann::ordered_json>{"network:status", false}));
}

// With Azure configured the badge follows the Azure endpoint, not the OVH host.
TEST_F(Readiness, TheProbeFollowsTheAzureEndpoint) {
    // This time the Azure key is the one stored, and the Azure endpoint is the local server.
    seed("azure_openai_api_key", "k");
    state->timings.retry_cycle = std::chrono::milliseconds(50);
    (void)init({.llm_provider = "azure", .azure_openai_endpoint = server.origin() + "/"});
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    EXPECT_EQ(events()[0], (std::pair<std::string, nlohmann::ordered_json>{"network:status", true}));
}

TEST_F(Readiness, CheckLlmConnectionDiagnoses) {
    seed("ovh_ai_endpoints_key", "k");
    struct Case {
        HttpResponse response;
        bool ok;
        const char* message;
    };
    // The status alone doesn't decide: the last case answers 200, but its body is not a chat
    // answer, so the check fails.
    const Case cases[] = {
        {test_support::ok_answer("OK"), true, "Connexion au service de rédaction réussie"},
        {{401, "Unauthorized", "{}"}, false, "Clé refusée par le service"},
        {{403, "Forbidden", "{}"}, false, "Clé refusée par le service"},
        {{404, "Not Found", "{}"}, false, "Adresse ou modèle introuvable"},
        {{429, "Too Many Requests", "{}"}, false, "Quota du service dépassé"},
        {{500, "Internal Server Error", "{}"}, false, "Le service a répondu 500"},
        {{200, "OK", "<html>"}, false, "Réponse inattendue du service (HTTP 200)"},
    };
    for (const auto& c : cases) {
        server.always(c.response);
        const auto check =
            check_llm_connection(secrets, local_ovh(), {std::chrono::seconds(20), {}});
        EXPECT_EQ(to_json(check).dump(),
                  nlohmann::ordered_json(
                      {{"ok", c.ok}, {"status", c.response.status}, {"message", c.message}})
                      .dump());
    }
    // The requests pile up over the cases, and the first one stands for them all.
    const auto body = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(body["model"], "Mistral-Nemo-Instruct-2407");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer k");

    // Works before init_runtime, through the command table too.
    ASSERT_EQ(setenv("OVH_AI_BASE_URL", local_ovh().ovh_ai_base_url->c_str(), 1), 0);
    auto reply = dispatcher.invoke("check_llm_connection", "");
    unsetenv("OVH_AI_BASE_URL");
    ASSERT_TRUE(reply);
    // The server still gives the last answer of the loop, the HTML page with status 200.
    EXPECT_EQ((*reply)["message"], "Réponse inattendue du service (HTTP 200)") << reply->dump();
    // The check uses a client of its own and leaves none in the state.
    EXPECT_FALSE(state->llm());

    // With the server gone there is no HTTP answer at all, so the status is null and not a number.
    server.stop();
    EXPECT_EQ(
        to_json(check_llm_connection(secrets, local_ovh(), {std::chrono::seconds(20), {}})).dump(),
        R"({"ok":false,"status":null,"message":"Service injoignable"})");
    // An empty store gives the same missing-key wording as `init_runtime`, returned as the check's
    // message rather than as an error.
    platform::MemorySecretStore empty;
    EXPECT_EQ(check_llm_connection(empty, local_ovh(), {}).message,
              platform::words::ovh_key_missing);
}

}  // namespace
}  // namespace varnel::commands::runtime
