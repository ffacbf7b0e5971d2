/*
 * Tests how the app decides whether the LLM service can be reached: taking host and port from a
 * URL, choosing a proxy, connecting within a limit, and announcing changes. The tests use real
 * loopback sockets. Listener supplies a port that can be closed and reopened, and ConnectProxy
 * builds on it to play an HTTP proxy with its own threads. Monitor tests read the events collected
 * by a FakeAppHandle, so they check both the returned value and what the page would be told.
 */
#include "app/network.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_app_handle.hpp"
#include "support/http_test_server.hpp"

namespace varnel::app::network {
namespace {

using namespace std::chrono_literals;

TEST(ExtractHostPort, SchemesPortsAndRefusals) {
    struct Case {
        const char* url;
        std::optional<std::string> expected;
    };
    // A missing port is filled in from the scheme, 443 for https and 80 for http. The scheme is
    // matched in lower case, user information stays in front of the host, and a URL without a
    // complete "://" gives nothing.
    const Case cases[] = {
        {"https://llm.example.net/v1", "llm.example.net:443"},
        {"http://llm.example.net:8080/v1", "llm.example.net:8080"},
        {"http://llm.example.net", "llm.example.net:80"},
        {"https://h:9/a/b", "h:9"},
        {"https://user@h/v1", "user@h:443"},
        {"ftp://h/", std::nullopt},
        {"HTTPS://h/v1", std::nullopt},
        {"https:/", std::nullopt},
        {"http:/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_host_port(c.url), c.expected) << c.url;
}

// A listening socket on a fixed loopback port that can be closed and opened
// again, to switch reachability back and forth.
struct Listener {
    // -1 means that no socket is held.
    int fd = -1;
    std::uint16_t port = 0;

    bool open(int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets a later open() bind the same port even if earlier connections to it
        // still linger in TIME_WAIT.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On the first open() the port is 0 and the kernel picks a free one; later calls ask for
        // the number saved below.
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close();
            return false;
        }
        // Kept after close(), so target() goes on naming the same address while nothing listens
        // there.
        port = ntohs(address.sin_port);
        return true;
    }
    // Can be called repeatedly: resetting fd stops the destructor from closing a descriptor number
    // that may since have been given to something else.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Listener() { close(); }
    [[nodiscard]] std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(CanConnect, OpenClosedAndUnresolvable) {
    Listener listener;
    ASSERT_TRUE(listener.open());
    EXPECT_TRUE(can_connect(listener.target(), 2s));
    EXPECT_TRUE(can_connect("localhost:" + std::to_string(listener.port), 2s));
    listener.close();
    // The port was reachable a moment ago, so this false comes from the closed listener and not
    // from a bad address.
    EXPECT_FALSE(can_connect(listener.target(), 2s));

    // The .invalid top-level domain is reserved and does not resolve, so this covers a failed name
    // lookup.
    EXPECT_FALSE(can_connect("varnel-nonexistent.invalid:443", 2s));
    // In order: no port, an empty port, a service name instead of a number, no host, and a port
    // above 65535.
    for (const char* malformed :
         {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http", ":443", "127.0.0.1:70000"}) {
        EXPECT_FALSE(can_connect(malformed, 2s)) << malformed;
    }
}

// A listener whose accept queue is full drops new connection requests, so
// the connect neither succeeds nor fails: only the limit ends it (the
// system's own connect time-out is minutes).
TEST(CanConnect, TheLimitEndsAConnectThatNeverCompletes) {
    Listener listener;
    ASSERT_TRUE(listener.open(/*backlog=*/0));
    // With a backlog of 0 Linux still queues one finished connection. This socket takes that place
    // and is not accepted, so the next connection request is the one that gets dropped.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(can_connect(listener.target(), 300ms));
    // The bound is far above the 300 ms limit to allow for a slow machine, yet well below the
    // system's own time-out, so it still shows which of the two ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ::close(filler);
}

TEST(CanConnect, AStopRequestEndsTheProbe) {
    std::stop_source stop;
    stop.request_stop();
    Listener listener;
    // The listener is open and would accept, so the false below can come only from the stop token.
    ASSERT_TRUE(listener.open());
    EXPECT_FALSE(can_connect(listener.target(), 2s, stop.get_token()));
}

TEST(ReachabilityMonitor, ReportsOncePerChange) {
    test_support::FakeAppHandle shell;
    Listener listener;
    ASSERT_TRUE(listener.open());
    ReachabilityMonitor monitor(shell, listener.target(), 2s);
    // Rebuilds the full list of reported values on each call, so every comparison covers the whole
    // history and would also catch an extra or repeated event.
    const auto statuses = [&] {
        std::vector<bool> seen;
        for (const auto& [name, payload] : shell.events) {
            EXPECT_EQ(name, "network:status");
            seen.push_back(payload.get<bool>());
        }
        return seen;
    };

    EXPECT_TRUE(monitor.probe());
    EXPECT_TRUE(monitor.probe());
    // The first result is reported although there is no earlier one to differ from; the second,
    // equal one adds nothing.
    EXPECT_EQ(statuses(), std::vector<bool>{true});

    listener.close();
    EXPECT_FALSE(monitor.probe());
    EXPECT_FALSE(monitor.probe());
    EXPECT_FALSE(monitor.probe());
    EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));

    // Binds the saved port again, so the monitor's unchanged target becomes reachable and a third
    // change is due.
    ASSERT_TRUE(listener.open());
    EXPECT_TRUE(monitor.probe());
    EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
}

TEST(ReachabilityMonitor, NoTargetIsUnreachableAndAStoppedProbeSaysNothing) {
    test_support::FakeAppHandle shell;
    ReachabilityMonitor without_target(shell, std::nullopt, 2s);
    EXPECT_FALSE(without_target.probe());
    ASSERT_EQ(shell.events.size(), 1u);
    // Without a target the first probe still emits false, so the page learns that it is offline.
    EXPECT_EQ(shell.events[0].second, false);

    test_support::FakeAppHandle quiet;
    Listener listener;
    ASSERT_TRUE(listener.open());
    ReachabilityMonitor quitting(quiet, listener.target(), 2s);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(quitting.probe(stop.get_token()));
    // The stopped probe returns false but emits nothing: a probe cut short says nothing about the
    // network, and quitting must not show up as going offline.
    EXPECT_TRUE(quiet.events.empty());
}

TEST(ProxyFor, FollowsTheClientsVariables) {
    // For https the order is https_proxy, its upper-case form, then all_proxy; for http it is
    // http_proxy, then all_proxy. The steps below remove one variable at a time to uncover the
    // next.
    ProxyEnvironment proxies{.https_proxy = "http://low:3128", .https_proxy_upper = "http://up:3128",
                             .http_proxy = "http://plain:3128", .all_proxy = "socks5://all:1080"};
    EXPECT_EQ(proxy_for("https://h/v1", proxies), "http://low:3128");
    EXPECT_EQ(proxy_for("http://h/v1", proxies), "http://plain:3128");
    // An empty value counts as unset, so the upper-case variable takes over.
    proxies.https_proxy = "";
    EXPECT_EQ(proxy_for("https://h/v1", proxies), "http://up:3128");
    proxies.https_proxy_upper.reset();
    proxies.http_proxy.reset();
    EXPECT_EQ(proxy_for("https://h/v1", proxies), "socks5://all:1080");
    EXPECT_EQ(proxy_for("http://h/v1", proxies), "socks5://all:1080");
    EXPECT_EQ(proxy_for("https://h/v1", ProxyEnvironment{}), std::nullopt);
}

// A local HTTP proxy that answers CONNECT requests: 200 to the targets it
// is told to reach, 502 to the others, or nothing at all. It records the
// request lines and never opens a connection itself.
struct ConnectProxy {
    enum class Mode { answer, silent };
    Listener listener;
    // Guards request_lines and reachable, which the serving threads use while the test reads or
    // changes them.
    std::mutex mutex;
    std::vector<std::string> request_lines;
    std::vector<std::string> reachable;
    Mode mode = Mode::answer;
    // Every loop in the proxy's threads checks this flag, and their polls last at most 50 ms, so
    // the destructor's joins do not wait for a client to leave.
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    std::thread acceptor;

    ConnectProxy() {
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(listener.open());
        acceptor = std::thread([this] {
            while (!stopping) {
                pollfd watched{listener.fd, POLLIN, 0};
                // Polling before accept4 keeps the thread from blocking in accept, where it would
                // not notice stopping.
                if (::poll(&watched, 1, 50) <= 0) continue;
                const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                threads.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~ConnectProxy() {
        stopping = true;
        // The acceptor must be joined first: it is the one that appends to threads, so the vector
        // can be walked only once it has ended. The listener is a member and closes after this
        // body, when no thread uses it any more.
        acceptor.join();
        for (auto& thread : threads) thread.join();
    }
    [[nodiscard]] std::string url() const { return "http://" + listener.target(); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return request_lines;
    }

    void serve(int fd) {
        std::string head;
        char buffer[1024];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers, or until the client leaves.
        while (head.find("\r\n\r\n") == std::string::npos && !stopping) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0) continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        bool allowed = false;
        {
            // The line is recorded before any answer is written, so a test that has its result
            // from can_reach already finds the request in lines().
            std::lock_guard lock(mutex);
            request_lines.push_back(line);
            // The whole request line is compared, so a target in another form, for example without
            // its port, is refused with 502.
            for (const auto& target : reachable) allowed = allowed || line == "CONNECT " + target + " HTTP/1.1";
        }
        if (mode == Mode::answer) {
            const std::string answer = allowed ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                               : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            (void)!::write(fd, answer.data(), answer.size());
        }
        // Held open like a tunnel until the client leaves.
        while (!stopping) {
            // Data sent through the tunnel is read and dropped; end of file or a read error ends
            // the loop.
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) > 0 && ::read(fd, buffer, sizeof buffer) <= 0) break;
        }
        ::close(fd);
    }
};

// Behind a proxy the service's host is reached through the proxy, as the
// reports are: a host this machine cannot reach directly is online when the
// proxy opens a tunnel to it, offline when the proxy cannot, and hosts in
// no_proxy are tried directly.
TEST(CanReach, GoesThroughTheProxyTheClientUses) {
    // Opening and closing a listener yields a port number that was free a moment ago, which makes
    // a refused direct connection likely without fixing a number.
    Listener closed;
    ASSERT_TRUE(closed.open());
    const std::string service_target = closed.target();
    closed.close();  // nothing listens there: unreachable directly
    const std::string service = "https://" + service_target + "/v1";

    ConnectProxy proxy;
    {
        // The acceptor thread is already running, so the list is changed under the lock.
        std::lock_guard lock(proxy.mutex);
        proxy.reachable.push_back(service_target);
    }
    EXPECT_FALSE(can_reach(service, ProxyEnvironment{}, 2s));
    EXPECT_TRUE(can_reach(service, ProxyEnvironment{.https_proxy = proxy.url()}, 2s));
    EXPECT_TRUE(can_reach(service, ProxyEnvironment{.https_proxy_upper = proxy.url()}, 2s));
    // Two lines for three calls: the first call had no proxy set and went directly, and each of
    // the other two asked once.
    EXPECT_EQ(proxy.lines(), (std::vector<std::string>{"CONNECT " + service_target + " HTTP/1.1",
                                                        "CONNECT " + service_target + " HTTP/1.1"}));
    // http_proxy is for plain http only.
    EXPECT_FALSE(can_reach(service, ProxyEnvironment{.http_proxy = proxy.url()}, 2s));
    // no_proxy: straight to the (closed) port, the proxy is not asked.
    EXPECT_FALSE(can_reach(service, ProxyEnvironment{.https_proxy = proxy.url(), .no_proxy = "127.0.0.1"}, 2s));
    // Still two, so neither the http_proxy call nor the no_proxy call reached the proxy.
    EXPECT_EQ(proxy.lines().size(), 2u);
    // The proxy cannot reach it.
    EXPECT_FALSE(can_reach("https://127.0.0.1:9/v1", ProxyEnvironment{.https_proxy = proxy.url()}, 2s));

    // The monitor follows the same route and reports it once.
    test_support::FakeAppHandle shell;
    auto monitor = ReachabilityMonitor::for_service(shell, service, ProxyEnvironment{.https_proxy = proxy.url()}, 2s);
    EXPECT_TRUE(monitor.probe());
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].second, true);
}

TEST(CanReach, ASilentProxyCountsAsOfflineWithinTheLimit) {
    ConnectProxy proxy;
    // Set before any client connects; serve reads the mode without the lock.
    proxy.mode = ConnectProxy::Mode::silent;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(can_reach("https://service.example/v1", ProxyEnvironment{.https_proxy = proxy.url()}, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The recorded line shows that the proxy was reached and got the full request, so the false
    // above comes from the missing answer. The port 443 was added from the scheme.
    EXPECT_EQ(proxy.lines(), std::vector<std::string>{"CONNECT service.example:443 HTTP/1.1"});
}

}  // namespace
}  // namespace varnel::app::network
