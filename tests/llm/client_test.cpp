/*
 * Tests the chat client from settings to error text, for its two services, OVH and Azure. The
 * first tests check the pure parts: the URL, the request body, the parsing of an answer and the
 * status wording. The `ChatExchange` tests send real requests to a local HTTP server, which is
 * given its answer before the client calls, and then look at the recorded request or at the error
 * chain. A TLS exchange follows with a certificate made on the spot. The last group builds a
 * provider from environment values and a key held in a memory store.
 */
#include "llm/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/words.hpp"
#include "llm/llm_fixture.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "util/logging.hpp"

namespace varnel::llm {
namespace {

using test_support::HttpResponse;
using test_support::HttpTestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds what a JSON writer has to treat with care: accents and French quotes that stay as UTF-8, a
// newline and double quotes that must be escaped.
const std::vector<ChatMessage> two_messages = {{"system", "Tu es un assistant."},
                                               {"user", "Bonjour « docteur »\n\"ok\""}};

TEST(ProviderUrl, TrailingSlashesAndAzureForm) {
    struct Case {
        Provider provider;
        std::string url;
    };
    // Any number of trailing slashes goes, so no double slash reaches the path. The last row shows
    // that deployment and version are inserted as they are: the spaces are not percent-encoded.
    const Case cases[] = {
        {test_support::ovh_provider("https://llm.example/v1///"),
         "https://llm.example/v1/chat/completions"},
        {test_support::ovh_provider("https://llm.example/v1"),
         "https://llm.example/v1/chat/completions"},
        {test_support::azure_provider("https://res.openai.azure.com/"),
         "https://res.openai.azure.com/openai/deployments/gpt-4o-mini/chat/"
         "completions?api-version=2024-10-21"},
        {Provider{Provider::Azure{"https://r.example", "k", "dep loy", "v 1"}},
         "https://r.example/openai/deployments/dep loy/chat/completions?api-version=v 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.provider.url(), c.url);
    EXPECT_EQ(test_support::ovh_provider("x").display_name(), "OVH AI Endpoints");
    EXPECT_EQ(test_support::azure_provider("x").display_name(), "Azure OpenAI");
    // Azure has no model setting of its own, so the deployment serves as the label.
    EXPECT_EQ(test_support::azure_provider("x").model_label(), "gpt-4o-mini");
}

// The bodies are compared as text, not as parsed JSON, because the order of the keys and the form
// of the numbers are part of what is checked.
TEST(RequestBody, KeyOrderPresenceAndShortestTemperature) {
    const std::vector<ChatMessage> one = {{"user", "a"}};
    // 0.2f widened to double would print as 0.20000000298023224. The number has to be written in
    // the shortest form that gives the same float.
    EXPECT_EQ(build_request_body(test_support::ovh_provider("u", "M"), one, 0.2f, true),
              R"({"model":"M","messages":[{"role":"user","content":"a"}],)"
              R"("response_format":{"type":"json_object"},"temperature":0.2,"max_tokens":2048})");
    // Without a temperature or JSON mode the keys are left out altogether, not sent as null or
    // false.
    EXPECT_EQ(build_request_body(test_support::ovh_provider("u", "M"), one, std::nullopt, false),
              R"({"model":"M","messages":[{"role":"user","content":"a"}],"max_tokens":2048})");
    EXPECT_EQ(
        build_request_body(test_support::azure_provider("u"), one, 0.3f, false),
        R"({"messages":[{"role":"user","content":"a"}],"temperature":0.3,"max_tokens":2048})");
    // A whole number keeps its decimal part, 1.0 and not 1.
    EXPECT_EQ(
        build_request_body(test_support::azure_provider("u"), one, 1.0f, false),
        R"({"messages":[{"role":"user","content":"a"}],"temperature":1.0,"max_tokens":2048})");
}

TEST(ChatResponse, ParsingRules) {
    // Only the first choice counts, and its text is kept with its outer spaces. A missing usage
    // leaves the field empty without being an error.
    auto plain = parse_chat_response(
        R"({"choices":[{"message":{"content":" texte "}},{"message":{"content":"b"}}]})");
    ASSERT_TRUE(plain) << plain.error().full();
    EXPECT_EQ(plain->content, " texte ");
    EXPECT_FALSE(plain->usage);

    // Unknown keys are ignored. A usage object with only one of the counts is accepted, and the
    // absent count reads as 0.
    auto with_usage = parse_chat_response(
        R"({"x":1,"choices":[{"message":{"content":"c"}}],"usage":{"prompt_tokens":3}})");
    ASSERT_TRUE(with_usage);
    ASSERT_TRUE(with_usage->usage);
    EXPECT_EQ(with_usage->usage->prompt_tokens, 3u);
    EXPECT_EQ(with_usage->usage->completion_tokens, 0u);
    EXPECT_TRUE(parse_chat_response(R"({"choices":[{"message":{"content":"c"}}],"usage":null})"));

    // An empty list is well-formed JSON, so it has its own message instead of the general parse
    // failure.
    EXPECT_EQ(parse_chat_response(R"({"choices":[]})").error().outermost(),
              "réponse LLM sans choix");
    // Each of these has to fail: content that is null or absent, choices that are absent or not a
    // list, a top level that is not an object, text that is not JSON, and a negative token count
    // that an unsigned field cannot hold.
    for (const char* bad :
         {R"({"choices":[{"message":{"content":null}}]})", R"({"choices":[{"message":{}}]})",
          R"({"id":"x"})", R"({"choices":{}})", "[]", "pas du JSON",
          R"({"choices":[{"message":{"content":"c"}}],"usage":{"prompt_tokens":-1}})"}) {
        EXPECT_FALSE(parse_chat_response(bad)) << bad;
    }
    // The parser's message does not quote the answer (it may hold patient text).
    auto broken = parse_chat_response("{\"choices\": [Madame Dupont");
    ASSERT_FALSE(broken);
    // full() joins the whole chain, so the check also covers the parser's own message below the
    // outermost one.
    EXPECT_THAT(broken.error().full(), Not(HasSubstr("Dupont")));
}

TEST(StatusText, StandardPhrases) {
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    // A code without a standard phrase gives the bare number, with no trailing space.
    EXPECT_EQ(status_text(599), "599");
}

struct ChatExchange : ::testing::Test {
    // A new server for each test, so request and connection counts start from zero.
    HttpTestServer server;
};

TEST_F(ChatExchange, OvhRequestIsSentByteForByte) {
    ASSERT_TRUE(server.started());
    server.always(test_support::ok_answer("{\"motif\": \"toux\"}"));
    // The base URL ends with a slash on purpose: the target below must still hold a single one.
    auto client = test_support::make_client(test_support::ovh_provider(server.origin() + "/v1/"));
    auto reply = client->chat(two_messages, 0.2f, true);
    ASSERT_TRUE(reply) << reply.error().full();
    // The content is itself JSON, escaped inside the answer's string. It must come back unescaped
    // once and otherwise untouched.
    EXPECT_EQ(reply->content, "{\"motif\": \"toux\"}");
    ASSERT_TRUE(reply->usage);
    EXPECT_EQ(reply->usage->completion_tokens, 34u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer ovh-secret-key");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The key goes out under one header only: a bearer token for OVH, `api-key` for Azure. The
    // Azure test makes the opposite check.
    EXPECT_FALSE(request.header("api-key"));
    // An HTTP library may add "Expect: 100-continue" to a POST and then wait for an interim answer
    // before sending the body; that delay is not wanted.
    EXPECT_FALSE(request.header("Expect"));
    EXPECT_EQ(
        request.body,
        "{\"model\":\"Mistral-Test\",\"messages\":[{\"role\":\"system\",\"content\":\"Tu es un "
        "assistant.\"},"
        "{\"role\":\"user\",\"content\":\"Bonjour « docteur »\\n\\\"ok\\\"\"}],"
        "\"response_format\":{\"type\":\"json_object\"},\"temperature\":0.2,\"max_tokens\":2048}");
}

TEST_F(ChatExchange, AzureRequestHasItsHeaderAndNoModel) {
    server.always(test_support::ok_answer("ok"));
    auto client = test_support::make_client(test_support::azure_provider(server.origin() + "/"));
    // No temperature and no JSON mode, so the expected body holds just the messages and the token
    // limit.
    ASSERT_TRUE(client->chat(two_messages, std::nullopt, false));
    const auto request = server.requests().at(0);
    // For Azure the model is chosen by the deployment in the path, which is why the body has no
    // "model" key.
    EXPECT_EQ(request.target,
              "/openai/deployments/gpt-4o-mini/chat/completions?api-version=2024-10-21");
    EXPECT_EQ(request.header("api-key"), "azure-secret-key");
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(request.body,
              "{\"messages\":[{\"role\":\"system\",\"content\":\"Tu es un assistant.\"},"
              "{\"role\":\"user\",\"content\":\"Bonjour « docteur "
              "»\\n\\\"ok\\\"\"}],\"max_tokens\":2048}");
}

TEST_F(ChatExchange, ErrorChainForEachKindOfAnswer) {
    struct Case {
        const char* name;
        bool azure;
        HttpResponse response;
        std::string outermost;
    };
    const std::string quota = R"({"error":{"message":"quota"}})";
    // The phrase after the code is the standard one, not what the server wrote: "Oops" becomes
    // "Internal Server Error". The body follows unchanged, final newline included, except that
    // invalid UTF-8 is replaced. The string with \xff is split because a following "b" would be
    // read as part of the hex escape.
    const Case cases[] = {
        {"401 Azure",
         true,
         {401, "Unauthorized", "clé refusée\n"},
         "Azure OpenAI HTTP 401 Unauthorized: clé refusée\n"},
        {"429 OVH",
         false,
         {429, "Too Many", quota},
         "OVH AI Endpoints HTTP 429 Too Many Requests: " + quota},
        {"500 OVH",
         false,
         {500, "Oops", "boom"},
         "OVH AI Endpoints HTTP 500 Internal Server Error: boom"},
        {"invalid UTF-8",
         false,
         {502, "Bad",
          "a\xff"
          "b"},
         "OVH AI Endpoints HTTP 502 Bad Gateway: a\xEF\xBF\xBD"
         "b"},
        {"malformed 2xx", false, {200, "OK", "<html>"}, "parse chat response"},
        {"content null",
         false,
         {200, "OK", R"({"choices":[{"message":{"content":null}}]})"},
         "parse chat response"},
        {"no choices", false, {200, "OK", R"({"choices":[]})"}, "réponse LLM sans choix"},
    };
    for (const auto& c : cases) {
        // Replaces the previous answer, so a single server can go through all the cases.
        server.always(c.response);
        auto client =
            test_support::make_client(c.azure ? test_support::azure_provider(server.origin())
                                              : test_support::ovh_provider(server.origin()));
        auto reply = client->chat(two_messages, 0.2f, true);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().outermost(), c.outermost) << c.name;
    }
}

TEST_F(ChatExchange, ASilentServerEndsInHttpSendAfterTheTimeout) {
    // The server accepts the request, sends nothing and keeps the connection open, so only the
    // client's own timeout can end the exchange.
    HttpResponse silent;
    silent.silent = true;
    silent.hang = true;
    server.always(silent);
    // A short timeout of 300 ms keeps the test quick while leaving room for a local connection.
    auto client = test_support::make_client(test_support::ovh_provider(server.origin()),
                                            std::chrono::milliseconds(300));
    auto reply = client->chat(two_messages, 0.2f, true);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outermost(), "HTTP send");
    // Two links: the "HTTP send" context and the cause below it.
    EXPECT_EQ(reply.error().chain().size(), 2u);
}

TEST_F(ChatExchange, ABodyThatStopsArrivingIsAParseFailure) {
    HttpResponse cut;
    // The header promises 500 bytes but only the 11 of `{"choices":` follow. Since status and
    // headers did arrive, the failure counts as reading the answer and not as sending the request.
    cut.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        "500\r\n\r\n{\"choices\":";
    cut.hang = true;
    server.always(cut);
    auto client = test_support::make_client(test_support::ovh_provider(server.origin()),
                                            std::chrono::milliseconds(300));
    auto reply = client->chat(two_messages, 0.2f, true);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outermost(), "parse chat response");
}

// Answers past the limit are dropped unread, whether their length is
// announced or they simply go on, and whatever their status.
TEST_F(ChatExchange, OversizedAnswersAreRefused) {
    // One byte over the limit already without the JSON around it, so both the wrapped and the
    // plain form are too large.
    const std::string huge(llm::max_answer_bytes + 1, 'x');
    HttpResponse announced{200, "OK", test_support::chat_answer(huge)};
    HttpResponse error_page{500, "Oops", huge};
    // Without a Content-Length the body ends when the connection closes. The client cannot refuse
    // it from the headers and has to count the bytes as they come.
    HttpResponse unannounced;
    unannounced.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                      test_support::chat_answer(huge);
    // The size refusal takes precedence over the status: the 500 page must give the same message
    // as the two 200 answers, not an "HTTP 500" error.
    for (const auto& response : {announced, error_page, unannounced}) {
        server.always(response);
        auto client = test_support::make_client(test_support::ovh_provider(server.origin()));
        auto reply = client->chat(two_messages, 0.2f, true);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().outermost(), llm::answer_too_large_message);
    }
    // Just under the limit is a normal answer.
    server.always(test_support::ok_answer(std::string(llm::max_answer_bytes - 200, 'y')));
    // The 200 bytes left free in this content make room for the JSON around it, so the whole
    // answer stays under the limit.
    auto client = test_support::make_client(test_support::ovh_provider(server.origin()));
    auto reply = client->chat(two_messages, 0.2f, true);
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(reply->content.size(), llm::max_answer_bytes - 200);
}

TEST_F(ChatExchange, NobodyListeningIsHttpSend) {
    // Read before the server stops: the port was just in use by this test, so the connection
    // should be refused at once instead of reaching another service.
    const auto port = server.port();
    server.stop();
    auto client = test_support::make_client(
        test_support::ovh_provider("http://127.0.0.1:" + std::to_string(port) + "/v1"));
    auto reply = client->chat(two_messages, std::nullopt, false);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outermost(), "HTTP send");
}

// The key travels in a header: without TLS it may only go to this machine.
TEST_F(ChatExchange, TheKeyIsNeverSentInTheClearBeyondThisMachine) {
    // The server is ready to answer, so an attempt to reach it would show up in the connection
    // count.
    server.always(HttpResponse{});
    const std::string port = std::to_string(server.port());
    // Plain HTTP to another host is refused, and so are a loopback address with a user part in
    // front and schemes other than HTTP and HTTPS. Two rows point at the test server's own port,
    // where a wrongly allowed connection would be seen.
    const std::vector<std::string> refused = {"http://llm.example.net/v1",
                                              "http://user@127.0.0.1:" + port + "/v1",
                                              "ftp://127.0.0.1:" + port + "/v1",
                                              "file:///etc/hostname"};
    for (const std::string& base : refused) {
        SCOPED_TRACE(base);
        auto client = test_support::make_client(test_support::ovh_provider(base));
        auto reply = client->chat(two_messages, std::nullopt, false);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().outermost(), "HTTP send");
        // The mention of HTTPS shows that the URL rule refused the call. A failed connection would
        // also give "HTTP send" as its outermost message.
        EXPECT_THAT(reply.error().full(), HasSubstr("HTTPS"));
    }
    EXPECT_EQ(server.connections(), 0U);
}

TEST_F(ChatExchange, AskingToStopEndsAnExchangeEarly) {
    HttpResponse silent;
    silent.silent = true;
    silent.hang = true;
    server.always(silent);
    // With a timeout of five minutes, a prompt end can only come from the stop request.
    auto client = test_support::make_client(test_support::ovh_provider(server.origin()),
                                            std::chrono::minutes(5));
    std::stop_source stop;
    // Asks to stop once the server has the request, so the exchange is cut while waiting for the
    // answer and not before it began. Declared after `stop`, the thread is joined before the
    // source is destroyed.
    std::jthread stopper([&] {
        if (server.wait_for_requests(1, std::chrono::seconds(30))) stop.request_stop();
    });
    auto reply = client->chat(two_messages, std::nullopt, false, stop.get_token());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outermost(), "HTTP send");
}

TEST_F(ChatExchange, TheKeyNeverReachesTheLog) {
    // Debug is the level at which the most would be written, so the absence of the key is checked
    // where it would be likeliest to appear.
    ASSERT_TRUE(logging::install(std::string("debug")));
    server.always({401, "Unauthorized", "nope"});
    auto client = test_support::make_client(test_support::ovh_provider(server.origin()));
    ::testing::internal::CaptureStdout();
    auto reply = client->chat(two_messages, 0.2f, true);
    const std::string log = ::testing::internal::GetCapturedStdout();
    // The log level is put back before the first assertion that can leave the test, so a failure
    // here does not change the output of later tests.
    ASSERT_TRUE(logging::install(std::nullopt));
    ASSERT_FALSE(reply);
    // The log gives the number of messages and not their text; "docteur", a word from the user
    // message, is looked for further down.
    EXPECT_THAT(log, HasSubstr("POST " + server.origin() +
                               "/chat/completions provider=OVH AI Endpoints "
                               "model=Mistral-Test messages=2"));
    // The error body may quote the request: only its length is logged.
    EXPECT_THAT(log, HasSubstr("LLM HTTP 401 Unauthorized: corps de 4 octets"));
    EXPECT_THAT(log, Not(HasSubstr("nope")));
    EXPECT_THAT(log, Not(HasSubstr("ovh-secret-key")));
    EXPECT_THAT(log, Not(HasSubstr("docteur")));
}

// TLS with a certificate the test made: trusted through the test CA file,
// refused without it.
TEST(ChatOverTls, VerifiesTheServerCertificate) {
    // Holds the certificate files, and is declared before the server so that it is removed only
    // after the server is gone.
    test_support::TempDir dir;
    auto certificate = test_support::make_test_certificate(dir.path);
    ASSERT_TRUE(certificate) << "openssl req failed";
    HttpTestServer server(*certificate);
    ASSERT_TRUE(server.started());
    server.always(test_support::ok_answer("sécurisé"));

    // The made certificate is passed as the CA file, the only difference from the second client
    // apart from the timeout.
    auto trusted = test_support::make_client(test_support::ovh_provider(server.origin() + "/v1"),
                                             std::chrono::seconds(20), certificate->cert);
    auto reply = trusted->chat(two_messages, 0.2f, true);
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(reply->content, "sécurisé");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer ovh-secret-key");

    auto untrusting =
        test_support::make_client(test_support::ovh_provider(server.origin() + "/v1"));
    auto refused = untrusting->chat(two_messages, 0.2f, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "HTTP send");
    // The count is still the 1 of the first client: the second gave up during the handshake,
    // before the request with the key was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

struct BuildClient : ::testing::Test {
    platform::MemorySecretStore secrets;
    // Turns text into the bytes the store keeps. Seeding the same account again gives it a new
    // value, which the last test uses to go from a broken key to a good one.
    void seed(std::string_view account, std::string_view value) {
        secrets.seed(account, platform::SecretBytes(value.begin(), value.end()));
    }
};

TEST_F(BuildClient, OnlyTheExactWordAzureSelectsAzure) {
    // Both keys are present, so a word read wrongly would show up as the other service and not be
    // hidden behind a missing key.
    seed("ovh_ai_endpoints_key", "ovh");
    seed("azure_openai_api_key", "az");
    // Unset, empty, other capitals and a trailing space all select OVH: the word is compared
    // exactly, without trimming or changing case.
    for (std::optional<std::string> word :
         {std::optional<std::string>{}, std::optional<std::string>{"ovh"},
          std::optional<std::string>{"OVH"}, std::optional<std::string>{"Azure"},
          std::optional<std::string>{"azure "}, std::optional<std::string>{""}}) {
        auto provider = provider_from_environment(secrets, {.llm_provider = word});
        ASSERT_TRUE(provider) << word.value_or("(unset)");
        const auto* ovh = std::get_if<Provider::Ovh>(&provider->service);
        // A fatal check, because the lines below read through the pointer, which is null when the
        // other service was chosen.
        ASSERT_NE(ovh, nullptr) << word.value_or("(unset)");
        EXPECT_EQ(ovh->base_url, default_ovh_base_url);
        EXPECT_EQ(ovh->model, "Mistral-Nemo-Instruct-2407");
        EXPECT_EQ(ovh->api_key, "ovh");
    }
    auto azure = provider_from_environment(
        secrets, {.llm_provider = "azure", .azure_openai_endpoint = "https://e"});
    ASSERT_TRUE(azure);
    const auto* settings = std::get_if<Provider::Azure>(&azure->service);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->deployment, "gpt-4o-mini");
    EXPECT_EQ(settings->api_version, "2024-10-21");
    EXPECT_EQ(settings->api_key, "az");
    // The default address has to use HTTPS, since the client refuses to send a key to another
    // machine without it, and has no trailing slash.
    EXPECT_TRUE(default_ovh_base_url.starts_with("https://"));
    EXPECT_TRUE(default_ovh_base_url.ends_with("/v1"));
}

TEST_F(BuildClient, EnvironmentOverridesDefaults) {
    seed("ovh_ai_endpoints_key", "  ovh key kept as stored ");
    // A plain HTTP address is accepted at this point: the rule about HTTPS is applied when a
    // request is sent, not when the provider is built.
    auto ovh =
        provider_from_environment(secrets, {.ovh_ai_base_url = "http://h/v2", .ovh_ai_model = "M"});
    ASSERT_TRUE(ovh);
    EXPECT_EQ(ovh->url(), "http://h/v2/chat/completions");
    EXPECT_EQ(ovh->model_label(), "M");
    // The key keeps its outer spaces, so what is sent is exactly what was stored.
    EXPECT_EQ(std::get<Provider::Ovh>(ovh->service).api_key, "  ovh key kept as stored ");

    seed("azure_openai_api_key", "az");
    auto azure = provider_from_environment(secrets, {.llm_provider = "azure",
                                                     .azure_openai_endpoint = "https://e/",
                                                     .azure_openai_deployment = "d",
                                                     .azure_openai_api_version = "v"});
    ASSERT_TRUE(azure);
    EXPECT_EQ(azure->url(), "https://e/openai/deployments/d/chat/completions?api-version=v");
}

TEST_F(BuildClient, FrenchMessagesForEachMissingPiece) {
    const LlmEnvironment ovh{};
    const LlmEnvironment azure{.llm_provider = "azure", .azure_openai_endpoint = "https://e"};
    // Nothing is seeded yet, so both services fail on the key. The Azure settings already have an
    // endpoint, which leaves the key as the only missing piece.
    EXPECT_EQ(build_llm_client(secrets, ovh, {}).error().outermost(),
              platform::words::ovh_key_missing);
    EXPECT_EQ(build_llm_client(secrets, azure, {}).error().outermost(),
              platform::words::azure_key_missing);

    // Here 0xC3 opens a two-byte character but "(" cannot continue it, and 0xFF occurs nowhere in
    // UTF-8. A key that is present but unreadable has a different message from a missing one.
    seed("ovh_ai_endpoints_key", "\xC3(");
    seed("azure_openai_api_key", "\xFF");
    EXPECT_EQ(build_llm_client(secrets, ovh, {}).error().outermost(),
              platform::words::ovh_key_not_utf8);
    EXPECT_EQ(build_llm_client(secrets, azure, {}).error().outermost(),
              platform::words::azure_key_not_utf8);

    seed("azure_openai_api_key", "az");
    // The key is good now, so the missing endpoint is what gets reported. Unlike deployment and
    // version, it has no default.
    EXPECT_EQ(build_llm_client(secrets, {.llm_provider = "azure"}, {}).error().outermost(),
              "AZURE_OPENAI_ENDPOINT non défini");
    EXPECT_TRUE(build_llm_client(secrets, azure, {}));

    // A store that cannot answer reads as a missing key, with its reason below.
    secrets.set_read_failure(Error("trousseau verrouillé"));
    // A good or bad key no longer matters here: the store fails on reading, and the caller sees
    // the same outermost text as for a key that was not entered.
    auto locked = build_llm_client(secrets, ovh, {});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().outermost(),
              platform::words::ovh_key_missing);
    // The reason given by the store must survive in the full chain, or a locked keyring could not
    // be told from an absent key.
    EXPECT_THAT(locked.error().full(), HasSubstr("trousseau verrouillé"));
}

}  // namespace
}  // namespace varnel::llm
