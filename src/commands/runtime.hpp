#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "platform/app_handle.hpp"
#include "llm/client.hpp"
#include "platform/secret_store.hpp"
#include "util/error.hpp"

// Readiness: what the set-up screens ask before the runtime is brought up,
// the LLM key, and bringing the runtime up.
namespace varnel::commands::runtime {

inline constexpr std::string_view log_target = "varnel_medical_lib::commands::runtime";

struct BootstrapStatus {
    bool sidecar_installed = false;
    bool llm_key_present = false;
    std::string llm_provider;
};

// {"sidecar_installed", "llm_key_present", "llm_provider"}, in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const BootstrapStatus& status);

// Never fails: an unreadable secret store reads as "no key". The engine
// counts as installed only with its interpreter and the installer's
// completion mark. `llm_provider` is LLM_PROVIDER as set (absent: "ovh").
[[nodiscard]] BootstrapStatus bootstrap_status(const app::AppState& state,
                                               platform::SecretStore& secrets,
                                               const std::optional<std::string>& llm_provider);

// Stores the trimmed key for "ovh" or "azure" (exact words). Errors: "clé
// vide", "provider inconnu : {provider}", "store OVH key in Keychain",
// "store Azure OpenAI key in Keychain". The key is never logged.
[[nodiscard]] Result<void> set_llm_key(platform::SecretStore& secrets, std::string_view provider,
                                       std::string_view key);

// Brings up what is missing: the LLM client with the retry worker and its
// reachability probe (at most once per run), then the speech engine. A
// failed client build stops here with its message.
[[nodiscard]] Result<void> init_runtime(app::AppState& state, platform::AppHandle& app,
                                        platform::SecretStore& secrets,
                                        const llm::LlmEnvironment& environment,
                                        llm::HttpSettings http);

// After a new key was stored: when the runtime is up, builds the client
// again so that reports (and the retry queue, paused if the old key was
// refused) use the new key at once. Nothing before `init_runtime`.
[[nodiscard]] Result<void> refresh_llm_client(app::AppState& state, platform::SecretStore& secrets,
                                              const llm::LlmEnvironment& environment,
                                              llm::HttpSettings http);

// The answer of `retry_queue_status`: {"paused_for_key", "message"}; the
// message (French, for the pending pill and settings) is null unless paused.
[[nodiscard]] nlohmann::ordered_json retry_queue_status(const app::AppState& state);

// The answer of `check_llm_connection`: {"ok", "status", "message"}.
struct ConnectionCheck {
    bool ok = false;
    std::optional<long> status;  // HTTP status when the service answered
    std::string message;         // French diagnosis for the doctor
};
[[nodiscard]] nlohmann::ordered_json to_json(const ConnectionCheck& check);

// Sends one minimal chat request with the provider and key configured now
// (not the client already built, which keeps the key it started with) and
// says what the doctor can do about the result.
[[nodiscard]] ConnectionCheck check_llm_connection(platform::SecretStore& secrets,
                                                   const llm::LlmEnvironment& environment,
                                                   llm::HttpSettings http);

}  // namespace varnel::commands::runtime
