/*
 * Tests whether a service can be reached and tells the app when the answer changes. A probe takes
 * one of two routes: `can_reach` picks a proxy from the environment and has libcurl open a tunnel
 * through it, while `can_connect` resolves the name and tries its addresses in turn with plain
 * sockets. `can_reach` uses the second route itself when no proxy variable applies. There, one
 * deadline set at the start covers the lookup and the attempts, and waits are cut into slices of
 * at most 50 ms so that a stop request ends them early.
 */
#include "app/network.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/curl.hpp"

namespace varnel::app::network {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait, so that a stop request is noticed promptly.
constexpr std::chrono::milliseconds stop_check{50};

// A list from getaddrinfo must be released with freeaddrinfo, not delete. unique_ptr skips the
// call for null, which is how `resolve` reports failure.
struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// getaddrinfo cannot be given a limit or be interrupted, so it runs on a
// thread of its own. When the limit runs out first the thread is left to
// finish alone and frees its own result.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    // Set after a failed lookup too: a null `result` alone could not tell a failure from a lookup
    // still running.
    bool done = false;
    addrinfo* result = nullptr;

    // Runs when the last holder lets go, so no lock is needed. It finds a list only if the caller
    // left before taking it.
    ~Lookup() {
        if (result != nullptr) freeaddrinfo(result);
    }
};

// The caller and the detached thread each hold the `Lookup`, so either may end first; locals
// captured by reference would dangle after a timeout. Null when the thread cannot start, the
// lookup fails, time runs out or a stop is requested.
AddressList resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                    const std::stop_token& stop) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* found = nullptr;
            if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) found = nullptr;
            std::lock_guard lock(lookup->mutex);
            lookup->result = found;
            lookup->done = true;
            lookup->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(lookup->mutex);
    while (!lookup->done && !stop.stop_requested() && Clock::now() < deadline) {
        lookup->done_signal.wait_until(lock, std::min(deadline, Clock::now() + stop_check));
    }
    if (!lookup->done) return nullptr;
    // Taking the pointer leaves null behind, so `~Lookup` does not free the list the caller now
    // owns.
    return AddressList(std::exchange(lookup->result, nullptr));
}

// The socket is non-blocking because a blocking connect could outlast the deadline. EINPROGRESS
// means the outcome is still to come and is awaited with poll; another errno is a failure.
bool connect_one(const addrinfo& address, Clock::time_point deadline, const std::stop_token& stop) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol);
    if (fd < 0) return false;
    bool connected = false;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        while (!stop.stop_requested()) {
            // Rounded down to whole milliseconds: with 0.8 ms left this is 0 and the attempt ends,
            // while 120 ms left gives a poll of 50 ms and further rounds.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd watched{fd, POLLOUT, 0};
            const int ready =
                ::poll(&watched, 1, static_cast<int>(std::min(left, stop_check).count()));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection also makes the socket ready, so poll alone proves nothing:
            // SO_ERROR holds the outcome, 0 when connected.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            break;
        }
    }
    ::close(fd);
    return connected;
}

}  // namespace

// The authority runs to the first slash, or to the end without one. After https, `host/v1` gives
// `host:443` and `host:8080/v1` gives `host:8080`. An empty authority gives `:443`, which
// `can_connect` refuses for its empty host.
std::optional<std::string> extract_host_port(std::string_view url) {
    std::string_view rest;
    std::string_view default_port;
    if (url.size() >= 8 && url.starts_with("https://")) {
        rest = url.substr(8);
        default_port = "443";
    } else if (url.size() >= 7 && url.starts_with("http://")) {
        rest = url.substr(7);
        default_port = "80";
    } else {
        return std::nullopt;
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find(':') != std::string_view::npos) return std::string(authority);
    return std::string(authority) + ":" + std::string(default_port);
}

bool can_connect(std::string_view host_port, std::chrono::milliseconds limit,
                 std::stop_token stop) {
    const auto deadline = Clock::now() + limit;
    // The last colon, since an IPv6 host has its own: `[::1]:443` splits into `[::1]` and `443`,
    // and the brackets are stripped below for getaddrinfo.
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = host_port.substr(0, colon);
    const std::string_view port_text = host_port.substr(colon + 1);
    std::uint16_t port = 0;
    // Parsed only as a check; the lookup gets the text. The 16-bit type puts 65536 out of range,
    // and comparing `end` rejects trailing characters, as in `443x`.
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc{} || end != port_text.data() + port_text.size() || host.empty())
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    const AddressList addresses =
        resolve(std::string(host), std::string(port_text), deadline, stop);
    for (const addrinfo* address = addresses.get(); address != nullptr;
         address = address->ai_next) {
        if (stop.stop_requested() || Clock::now() >= deadline) return false;
        if (connect_one(*address, deadline, stop)) return true;
    }
    return false;
}

ProxyEnvironment ProxyEnvironment::from_process() {
    const auto read = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    return ProxyEnvironment{
        .https_proxy = read("https_proxy"),
        .https_proxy_upper = read("HTTPS_PROXY"),
        .http_proxy = read("http_proxy"),
        .all_proxy = read("all_proxy"),
        .all_proxy_upper = read("ALL_PROXY"),
        .no_proxy = read("no_proxy"),
        .no_proxy_upper = read("NO_PROXY"),
    };
}

std::optional<std::string> proxy_for(std::string_view url, const ProxyEnvironment& proxies) {
    const auto first_set = [](std::initializer_list<const std::optional<std::string>*> candidates)
        -> std::optional<std::string> {
        for (const auto* candidate : candidates) {
            if (*candidate && !(*candidate)->empty()) return **candidate;
        }
        return std::nullopt;
    };
    if (url.starts_with("https://")) {
        return first_set({&proxies.https_proxy, &proxies.https_proxy_upper, &proxies.all_proxy,
                          &proxies.all_proxy_upper});
    }
    if (url.starts_with("http://")) {
        return first_set({&proxies.http_proxy, &proxies.all_proxy, &proxies.all_proxy_upper});
    }
    return std::nullopt;
}

bool can_reach(std::string_view url, const ProxyEnvironment& proxies, std::chrono::milliseconds limit,
               std::stop_token stop) {
    const auto target = extract_host_port(url);
    if (!target) return false;
    const auto proxy = proxy_for(url, proxies);
    if (!proxy) return can_connect(*target, limit, std::move(stop));
    if (!curl::global_init()) return false;
    curl::Handle handle(curl_easy_init());
    if (!handle) return false;
    CURL* curl = handle.get();
    // A tunnel to host:port, as the client's https requests open one; the
    // URL's scheme only tells libcurl where to tunnel, nothing goes through.
    const std::string tunnel_url = "http://" + *target + "/";
    // `no_proxy` wins as soon as it is set, even to an empty value. libcurl connects directly to a
    // host on this list.
    std::string no_proxy = proxies.no_proxy.value_or(proxies.no_proxy_upper.value_or(""));
    curl_easy_setopt(curl, CURLOPT_URL, tunnel_url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Ends the transfer once the connection is made, the proxy's answer to CONNECT included, so a
    // proxy that refuses the tunnel makes the perform call fail.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Progress callbacks are off by default; without this line a stop request would go unnoticed
    // until the time limit.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // A non-zero return aborts the transfer. The unary plus turns the lambda into a plain function
    // pointer, as this variadic call needs.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                     +[](void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
                     });
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    return curl_easy_perform(curl) == CURLE_OK;
}

ReachabilityMonitor ReachabilityMonitor::for_service(platform::AppHandle& app, std::string url,
                                                     ProxyEnvironment proxies,
                                                     std::chrono::milliseconds limit) {
    // Reads `url` before the next line moves it away. `probe` ignores `target` once `service` is
    // set.
    ReachabilityMonitor monitor(app, extract_host_port(url), limit);
    monitor.service.emplace(std::move(url), std::move(proxies));
    return monitor;
}

ReachabilityMonitor::ReachabilityMonitor(platform::AppHandle& app,
                                         std::optional<std::string> target,
                                         std::chrono::milliseconds limit)
    : app(app), target(std::move(target)), limit(limit) {}

bool ReachabilityMonitor::probe(std::stop_token stop) {
    const bool reachable = service ? can_reach(service->first, service->second, limit, stop)
                                   : target && can_connect(*target, limit, stop);
    // A probe cut short by quitting says nothing about the network.
    if (stop.stop_requested()) return false;
    // An empty `last_reported` differs from both true and false, so the first completed probe is
    // sent whatever its result.
    if (last_reported != reachable) {
        app.emit("network:status", reachable);
        last_reported = reachable;
    }
    return reachable;
}

}  // namespace varnel::app::network
