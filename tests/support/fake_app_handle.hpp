/*
 * Stands in for the shell in tests: events, notifications and tray changes are appended to lists
 * that the test reads back. The recording calls and the two payload readers take the same mutex,
 * so a test can poll from its own thread while others emit. Reading a list directly needs that
 * mutex held too.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"

namespace varnel::test_support {

// Records what the core asked of the shell.
class FakeAppHandle final : public platform::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    void notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex);
        notifications.emplace_back(std::string(title), std::string(body));
    }
    void set_tray_recording(bool on) override {
        std::lock_guard lock(mutex);
        tray_states.push_back(on);
    }
    [[nodiscard]] std::filesystem::path resource_dir() const override { return resources; }

    // The text payloads of every `name` event so far, in order.
    std::vector<std::string> string_payloads(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& [event, payload] : events) {
            // A payload under this name that is not a JSON string makes get throw, so events
            // carrying objects are read through json_payloads.
            if (event == name) found.push_back(payload.get<std::string>());
        }
        return found;
    }

    // The payloads of every `name` event so far, in order.
    std::vector<nlohmann::ordered_json> json_payloads(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::ordered_json> found;
        for (const auto& [event, payload] : events) {
            if (event == name) found.push_back(payload);
        }
        return found;
    }

    // Not recursive: a test holding it to read a list must release it before calling
    // string_payloads or json_payloads.
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::vector<std::pair<std::string, std::string>> notifications;
    // Repeated values are kept: calls with true, then false, leave {true, false}.
    std::vector<bool> tray_states;
    std::filesystem::path resources = "/nonexistent/resources";
};

}  // namespace varnel::test_support
