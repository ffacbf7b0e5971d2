/*
 * Tells the set-up screens what is installed, stores the model's key, starts the model client with
 * its retry worker and the speech engine, and tests the connection. The client held in the
 * application state doubles as the mark that the runtime is up: init_runtime creates the client
 * and worker only when it is absent, and refresh_llm_client replaces it only when it is present.
 * Storing a key does not change a running client, so refresh_llm_client has to follow set_llm_key.
 * The worker fetches the client through a callback and so picks up the replacement.
 */
#include "commands/runtime.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/network.hpp"
#include "commands/recording.hpp"
#include "commands/speech_runtime.hpp"
#include "crypto/keyring.hpp"
#include "llm/queue.hpp"
#include "storage/backup/backup.hpp"
#include "stt/sidecar_layout.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace varnel::commands::runtime {

nlohmann::ordered_json to_json(const BootstrapStatus& status) {
    nlohmann::ordered_json json;
    json["sidecar_installed"] = status.sidecar_installed;
    json["llm_key_present"] = status.llm_key_present;
    json["llm_provider"] = status.llm_provider;
    return json;
}

BootstrapStatus bootstrap_status(const app::AppState& state, platform::SecretStore& secrets,
                                 const std::optional<std::string>& llm_provider) {
    std::error_code ignored;
    BootstrapStatus status;
    // With an error_code, exists returns false instead of throwing, so an unreadable directory
    // reads as "not installed".
    status.sidecar_installed =
        std::filesystem::exists(stt::sidecar_layout::python(state.data_dir), ignored) &&
        std::filesystem::exists(stt::sidecar_layout::install_complete(state.data_dir), ignored);
    // The default only fills in the name shown. Which key is looked up depends on selects_azure
    // alone, so any value it does not accept leads to the OVH key.
    status.llm_provider = llm_provider.value_or("ovh");
    // Only whether an item exists: its content is not looked at.
    const auto stored = llm::selects_azure(llm_provider) ? crypto::keyring::read_azure_key(secrets)
                                                         : crypto::keyring::read_ovh_key(secrets);
    // False both when the store could not be read and when it holds no key.
    status.llm_key_present = stored && stored->has_value();
    return status;
}

// The key is checked before the provider, so a blank key with an unknown provider is reported as
// "clé vide". Nothing is stored in either case.
Result<void> set_llm_key(platform::SecretStore& secrets, std::string_view provider,
                         std::string_view key) {
    const std::string_view trimmed = text::trim(key);
    if (trimmed.empty()) return fail("clé vide");
    if (provider == "ovh") return crypto::keyring::set_ovh_key(secrets, trimmed);
    if (provider == "azure") return crypto::keyring::set_azure_key(secrets, trimmed);
    return fail(fmt::format("provider inconnu : {}", provider));
}

// Can be called again after a failure. If the speech engine did not start, the client and worker
// stay, and the next call skips the first block and tries only the engine and the resuming.
Result<void> init_runtime(app::AppState& state, platform::AppHandle& app, platform::SecretStore& secrets,
                          const llm::LlmEnvironment& environment, llm::HttpSettings http) {
    if (!state.llm()) {
        auto built = llm::build_llm_client(secrets, environment, std::move(http));
        if (!built) return fail(built.error());
        // Set before the worker starts, because the worker's `current_client` callback reads it
        // from the state.
        state.set_llm(std::move(*built));
        const std::shared_ptr<const llm::LlmClient> client = state.llm();

        // The probe follows the service really configured, so the offline
        // badge and the queue match what the reports use.
        // Through the proxy when one applies, as the client's requests go.
        auto monitor = std::make_shared<app::network::ReachabilityMonitor>(
            app::network::ReachabilityMonitor::for_service(app, std::string(client->provider().base()),
                                                           app::network::ProxyEnvironment::from_process(),
                                                           state.timings.probe_timeout));
        // Shared between the worker, which gets it below, and retry_queue_status, which reads the
        // pause from it.
        state.retry_queue = std::make_shared<llm::queue::State>();
        llm::queue::Worker worker{
            .app = app,
            .db = state.db,
            .client = client,
            .timings = state.timings,
            .reachable =
                [monitor](std::stop_token stop) { return monitor->probe(std::move(stop)); },
            .state = state.retry_queue,
            // A new key replaces the client (`refresh_llm_client`): the queue
            // follows it, which ends a pause for a refused key.
            .current_client = [&state]() -> std::shared_ptr<const llm::LlmClient> {
                // The state is captured by reference, so it must outlive the worker thread; the
                // data directory below is copied instead.
                return state.llm();
            },
            .writes_held =
                [data_dir = state.data_dir] { return storage::backup::import_staged(data_dir); },
        };
        // The lambda owns the worker description, which therefore lives as long as the task; the
        // stop token is how the task is told to end.
        state.workers.start("retry-worker", [worker = std::move(worker)](std::stop_token stop) {
            llm::queue::run(worker, std::move(stop));
        });
        logging::info(log_target, "client LLM prêt ({}, {}), worker de file démarré",
                      client->provider().display_name(), client->provider().model_label());
    }
    // Returning here also skips the resuming below, which needs a running engine.
    if (auto started = start_speech_engine(state); !started) return started;
    // Audio a quit or a crash left untranscribed is finished now.
    recording::resume_transcriptions(state, app);
    return {};
}

// Without a client this succeeds and does nothing: init_runtime will read the stored key when it
// builds the first one. If the build fails, the old client stays in place.
Result<void> refresh_llm_client(app::AppState& state, platform::SecretStore& secrets,
                                const llm::LlmEnvironment& environment, llm::HttpSettings http) {
    if (!state.llm()) return {};
    auto built = llm::build_llm_client(secrets, environment, std::move(http));
    if (!built) return fail(built.error());
    state.set_llm(std::move(*built));
    logging::info(log_target, "client LLM reconstruit avec la nouvelle clé");
    return {};
}

nlohmann::ordered_json retry_queue_status(const app::AppState& state) {
    // The queue state does not exist before init_runtime has built the client; that reads as "not
    // paused".
    const bool paused = state.retry_queue && state.retry_queue->paused_for_key();
    nlohmann::ordered_json json;
    json["paused_for_key"] = paused;
    json["message"] = paused ? nlohmann::ordered_json(std::string(llm::queue::key_refused_message))
                             : nlohmann::ordered_json(nullptr);
    return json;
}

nlohmann::ordered_json to_json(const ConnectionCheck& check) {
    nlohmann::ordered_json json;
    json["ok"] = check.ok;
    json["status"] =
        check.status ? nlohmann::ordered_json(*check.status) : nlohmann::ordered_json(nullptr);
    json["message"] = check.message;
    return json;
}

// Failures come back as a message inside the result, never as an error. `status` stays empty when
// the client could not be built or the request brought back no usable answer.
ConnectionCheck check_llm_connection(platform::SecretStore& secrets,
                                     const llm::LlmEnvironment& environment,
                                     llm::HttpSettings http) {
    auto client = llm::build_llm_client(secrets, environment, std::move(http));
    if (!client) return ConnectionCheck{false, std::nullopt, client.error().outermost()};

    const llm::ChatMessage ping[] = {{"user", "Réponds uniquement : OK"}};
    const auto& provider = (*client)->provider();
    auto answer = (*client)->post(llm::build_request_body(provider, ping, std::nullopt, false));
    ConnectionCheck check;
    if (!answer) {
        // An answer over the size limit did come from the service, so it keeps its own message
        // instead of "Service injoignable". The two cases are told apart by comparing the message
        // text.
        check.message = answer.error().outermost() == llm::answer_too_large_message
                            ? std::string(llm::answer_too_large_message)
                            : "Service injoignable";
    } else {
        const long status = answer->status;
        check.status = status;
        if (status >= 200 && status <= 299) {
            // A 2xx status is not enough: the body must have been read without error and parse as
            // a chat answer. A web page returned with status 200 gives "Réponse inattendue du
            // service (HTTP 200)".
            check.ok = !answer->body_error && llm::parse_chat_response(answer->body).has_value();
            check.message = check.ok
                                ? "Connexion au service de rédaction réussie"
                                : fmt::format("Réponse inattendue du service (HTTP {})", status);
        } else if (status == 401 || status == 403) {
            check.message = "Clé refusée par le service";
        } else if (status == 404) {
            check.message = "Adresse ou modèle introuvable";
        } else if (status == 429) {
            check.message = "Quota du service dépassé";
        } else {
            // Whatever has no advice of its own shows its number, so a 500 gives "Le service a
            // répondu 500".
            check.message = fmt::format("Le service a répondu {}", status);
        }
    }
    logging::info(log_target, "test de connexion {} ({}) : {}", provider.display_name(),
                  provider.model_label(), check.message);
    return check;
}

}  // namespace varnel::commands::runtime
