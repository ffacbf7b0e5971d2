/*
 * Prepares what the LLM tests need to talk to a server of their choice: canned chat-completions
 * answers, providers filled with test keys, and clients built from them. A test hands the server's
 * address to a provider function, passes the result to make_client, and lets the server reply with
 * ok_answer.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/client.hpp"
#include "support/http_test_server.hpp"

namespace varnel::test_support {

// A chat-completions answer whose first choice says `content`.
inline std::string chat_answer(std::string_view content) {
    // The additional braces around the choice make "choices" a one-element array; a bare list of
    // key/value pairs would be read as an object.
    return nlohmann::json{
        {"id", "chatcmpl-1"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 34}}}}
        .dump();
}

inline HttpResponse ok_answer(std::string_view content) {
    HttpResponse response;
    response.body = chat_answer(content);
    return response;
}

inline llm::Provider ovh_provider(const std::string& base_url, std::string model = "Mistral-Test") {
    return llm::Provider{llm::Provider::Ovh{base_url, "ovh-secret-key", std::move(model)}};
}

inline llm::Provider azure_provider(const std::string& endpoint) {
    return llm::Provider{
        llm::Provider::Azure{endpoint, "azure-secret-key", "gpt-4o-mini", "2024-10-21"}};
}

// A client of the given provider with a short time-out.
inline std::shared_ptr<llm::LlmClient> make_client(
    llm::Provider provider, std::chrono::milliseconds timeout = std::chrono::seconds(20),
    std::optional<std::filesystem::path> ca_file = std::nullopt) {
    auto client =
        llm::LlmClient::create(std::move(provider), llm::HttpSettings{timeout, std::move(ca_file)});
    // ADD_FAILURE marks the test as failed but does not end it, so the caller gets null and must
    // not dereference it.
    if (!client) {
        ADD_FAILURE() << client.error().full();
        return nullptr;
    }
    return *client;
}

}  // namespace varnel::test_support
