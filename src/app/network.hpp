#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"

// Whether the model's service can be reached, for the "hors ligne" badge and
// the retry queue.
namespace varnel::app::network {

// "host:port" of an http(s) URL: the authority as written when it has a
// colon, otherwise with the scheme's port (443, 80). Nothing for any other
// scheme (compared case-sensitively) or a text too short to hold one.
[[nodiscard]] std::optional<std::string> extract_host_port(std::string_view url);

// Opens a TCP connection to "host:port" and closes it at once, sending
// nothing. Name resolution counts against `limit`. False on any failure,
// when the limit runs out, or when `stop` is asked.
[[nodiscard]] bool can_connect(std::string_view host_port, std::chrono::milliseconds limit,
                               std::stop_token stop = {});

// The probe of one run: remembers the last status it reported and sends
// "network:status" (a JSON boolean) only when the status changes, the first
// probe included.
class ReachabilityMonitor {
public:
    // `target` is "host:port"; nothing means never reachable.
    ReachabilityMonitor(platform::AppHandle& app, std::optional<std::string> target,
                        std::chrono::milliseconds limit);

    // One probe; true when reachable.
    [[nodiscard]] bool probe(std::stop_token stop = {});

private:
    platform::AppHandle& app;
    std::optional<std::string> target;
    std::chrono::milliseconds limit;
    std::optional<bool> last_reported;
};

}  // namespace varnel::app::network
