#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/secret_store.hpp"
#include "util/error.hpp"

// The only code that talks to a language model: an OpenAI-style
// chat-completions client for OVHcloud AI Endpoints or Azure OpenAI.
namespace varnel::llm {

// Default base of the OVHcloud AI Endpoints API, set when the program is built.
extern const std::string_view default_ovh_base_url;
inline constexpr std::string_view default_ovh_model = "Mistral-Nemo-Instruct-2407";
inline constexpr std::string_view default_azure_deployment = "gpt-4o-mini";
inline constexpr std::string_view default_azure_api_version = "2024-10-21";
inline constexpr int max_tokens = 2048;
// Longest answer body read. A whole report of 2048 tokens is under 20 KB,
// and error pages are smaller still; past this the answer is dropped unread
// instead of filling the memory.
inline constexpr std::size_t max_answer_bytes = 4u << 20;
inline constexpr std::string_view answer_too_large_message =
    "Réponse du service de rédaction trop volumineuse (plus de 4 Mio) : abandonnée.";

// Which service is asked, and how to reach it.
struct Provider {
    struct Ovh {
        std::string base_url;
        std::string api_key;  // sent as a bearer token
        std::string model;    // named in every request
    };
    struct Azure {
        std::string endpoint;  // the resource URL
        std::string api_key;   // sent in the `api-key` header
        std::string deployment;
        std::string api_version;
    };
    std::variant<Ovh, Azure> service;

    // Full chat-completions URL: trailing slashes of the base are dropped,
    // deployment and version are inserted as they are.
    [[nodiscard]] std::string url() const;
    // "OVH AI Endpoints" or "Azure OpenAI", for logs and error texts.
    [[nodiscard]] std::string_view display_name() const;
    // The OVH model or the Azure deployment; stored with each report.
    [[nodiscard]] std::string_view model_label() const;
    // The base URL (OVH) or endpoint (Azure) the requests go to; the
    // reachability probe targets its host.
    [[nodiscard]] std::string_view base() const;
};

struct ChatMessage {
    std::string role;  // "system" or "user"
    std::string content;
};

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
};

struct ChatReply {
    std::string content;  // the first choice, as received
    std::optional<Usage> usage;
};

// How the HTTP layer is built.
struct HttpSettings {
    // From the start of connecting until the whole answer is in.
    std::chrono::milliseconds timeout{60'000};
    // Tests only: a PEM file of the certificate authority to trust instead of
    // the system's (a self-signed test server). Verification stays on.
    std::optional<std::filesystem::path> ca_file;
};

// One HTTP answer as received, whatever its status.
struct HttpAnswer {
    long status = 0;
    std::string body;
    // Set when the status arrived but the body did not arrive whole (the
    // time-out ran out, the connection broke); `body` then holds what came.
    std::optional<Error> body_error;
};

// The compact JSON body of a request: `model` first and only for OVH, then
// `messages`, `response_format` when JSON is asked for, `temperature` when
// given (shortest single-precision form), `max_tokens`.
[[nodiscard]] std::string build_request_body(const Provider& provider,
                                             std::span<const ChatMessage> messages,
                                             std::optional<float> temperature, bool json_output);

// Reads a 2xx answer body. Fails on malformed JSON, a missing `choices`, a
// choice without a string `content`, or no choice at all ("réponse LLM sans choix").
[[nodiscard]] Result<ChatReply> parse_chat_response(std::string_view body);

// The status code of "{display name} HTTP {code} …", the message of `chat`
// for an answer outside 2xx; nothing for any other message.
[[nodiscard]] std::optional<int> http_status_of(std::string_view message);

// "429 Too Many Requests"; only the number when the code has no standard phrase.
[[nodiscard]] std::string status_text(long status);

// Immutable after construction and safe to share between threads: several
// exchanges may run at once, reusing connections.
class LlmClient {
public:
    // Fails with "build HTTP client" when the HTTP layer cannot be set up.
    [[nodiscard]] static Result<std::shared_ptr<LlmClient>> create(Provider provider,
                                                                   HttpSettings settings);
    ~LlmClient();
    LlmClient(const LlmClient&) = delete;
    LlmClient& operator=(const LlmClient&) = delete;

    [[nodiscard]] const Provider& provider() const { return provider_; }

    // One request, no retry. Errors: "HTTP send" (nothing came back, time-out
    // included), "{display name} HTTP {status}: {body}", "parse chat response",
    // "réponse LLM sans choix", `answer_too_large_message`. Asking `stop` ends the exchange early with "HTTP send".
    [[nodiscard]] Result<ChatReply> chat(std::span<const ChatMessage> messages,
                                         std::optional<float> temperature, bool json_output,
                                         std::stop_token stop = {}) const;

    // The raw exchange behind `chat`: posts `body` with the credential and
    // returns the answer whatever its status. Fails with "HTTP send" when no
    // answer arrived, `answer_too_large_message` past `max_answer_bytes`.
    [[nodiscard]] Result<HttpAnswer> post(std::string_view body, std::stop_token stop = {}) const;

private:
    struct Http;
    LlmClient(Provider provider, std::unique_ptr<Http> http);

    Provider provider_;
    std::unique_ptr<Http> http;
};

// The environment variables that configure the client. A variable that is
// unset or not valid UTF-8 is absent.
struct LlmEnvironment {
    std::optional<std::string> llm_provider;              // LLM_PROVIDER
    std::optional<std::string> ovh_ai_base_url;           // OVH_AI_BASE_URL
    std::optional<std::string> ovh_ai_model;              // OVH_AI_MODEL
    std::optional<std::string> azure_openai_endpoint;     // AZURE_OPENAI_ENDPOINT
    std::optional<std::string> azure_openai_deployment;   // AZURE_OPENAI_DEPLOYMENT
    std::optional<std::string> azure_openai_api_version;  // AZURE_OPENAI_API_VERSION

    [[nodiscard]] static LlmEnvironment from_process();
};

// True only for exactly "azure"; anything else, absence included, means OVH.
[[nodiscard]] bool selects_azure(const std::optional<std::string>& llm_provider);

// The provider described by the environment and the key in the secret store.
// Its failures are French sentences meant for the doctor as they are.
[[nodiscard]] Result<Provider> provider_from_environment(platform::SecretStore& secrets,
                                                         const LlmEnvironment& environment);

// Provider, then HTTP layer: a ready client, or the first failure.
[[nodiscard]] Result<std::shared_ptr<LlmClient>> build_llm_client(platform::SecretStore& secrets,
                                                                  const LlmEnvironment& environment,
                                                                  HttpSettings settings);

}  // namespace varnel::llm
