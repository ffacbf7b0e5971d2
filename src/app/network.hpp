#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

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

// The proxy variables the LLM client (libcurl) follows, read once.
struct ProxyEnvironment {
    std::optional<std::string> https_proxy;        // https_proxy
    std::optional<std::string> https_proxy_upper;  // HTTPS_PROXY
    std::optional<std::string> http_proxy;         // http_proxy (libcurl ignores HTTP_PROXY)
    std::optional<std::string> all_proxy;          // all_proxy
    std::optional<std::string> all_proxy_upper;    // ALL_PROXY
    std::optional<std::string> no_proxy;           // no_proxy
    std::optional<std::string> no_proxy_upper;     // NO_PROXY

    [[nodiscard]] static ProxyEnvironment from_process();
};

// The proxy libcurl would use for `url` before `no_proxy` is applied:
// https_proxy, then HTTPS_PROXY for https (http_proxy for http), then
// all_proxy, then ALL_PROXY. Empty values count as unset.
[[nodiscard]] std::optional<std::string> proxy_for(std::string_view url, const ProxyEnvironment& proxies);

// Whether the host of `url` can be reached the way the LLM client reaches it:
// through a CONNECT tunnel of the proxy that applies to it (nothing sent in
// the tunnel, no TLS handshake), or with `can_connect` when none applies.
// Everything, proxy included, within `limit`.
[[nodiscard]] bool can_reach(std::string_view url, const ProxyEnvironment& proxies,
                             std::chrono::milliseconds limit, std::stop_token stop = {});

// The probe of one run: remembers the last status it reported and sends
// "network:status" (a JSON boolean) only when the status changes, the first
// probe included.
class ReachabilityMonitor {
public:
    // `target` is "host:port"; nothing means never reachable.
    ReachabilityMonitor(platform::AppHandle& app, std::optional<std::string> target,
                        std::chrono::milliseconds limit);
    // Probes the host of the service's URL as the LLM client would reach it (`can_reach`).
    [[nodiscard]] static ReachabilityMonitor for_service(platform::AppHandle& app, std::string url,
                                                         ProxyEnvironment proxies,
                                                         std::chrono::milliseconds limit);

    // One probe; true when reachable.
    [[nodiscard]] bool probe(std::stop_token stop = {});

private:
    platform::AppHandle& app;
    std::optional<std::string> target;
    std::chrono::milliseconds limit;
    // Set by `for_service`: the route of the LLM client replaces `target`.
    std::optional<std::pair<std::string, ProxyEnvironment>> service;
    std::optional<bool> last_reported;
};

}  // namespace varnel::app::network
