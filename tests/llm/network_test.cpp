#include "app/network.hpp"

#include <arpa/inet.h>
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
    int fd = -1;
    std::uint16_t port = 0;

    bool open(int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close();
            return false;
        }
        port = ntohs(address.sin_port);
        return true;
    }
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
    EXPECT_FALSE(can_connect(listener.target(), 2s));

    EXPECT_FALSE(can_connect("varnel-nonexistent.invalid:443", 2s));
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
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(can_connect(listener.target(), 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ::close(filler);
}

TEST(CanConnect, AStopRequestEndsTheProbe) {
    std::stop_source stop;
    stop.request_stop();
    Listener listener;
    ASSERT_TRUE(listener.open());
    EXPECT_FALSE(can_connect(listener.target(), 2s, stop.get_token()));
}

TEST(ReachabilityMonitor, ReportsOncePerChange) {
    test_support::FakeAppHandle shell;
    Listener listener;
    ASSERT_TRUE(listener.open());
    ReachabilityMonitor monitor(shell, listener.target(), 2s);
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
    EXPECT_EQ(statuses(), std::vector<bool>{true});

    listener.close();
    EXPECT_FALSE(monitor.probe());
    EXPECT_FALSE(monitor.probe());
    EXPECT_FALSE(monitor.probe());
    EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));

    ASSERT_TRUE(listener.open());
    EXPECT_TRUE(monitor.probe());
    EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
}

TEST(ReachabilityMonitor, NoTargetIsUnreachableAndAStoppedProbeSaysNothing) {
    test_support::FakeAppHandle shell;
    ReachabilityMonitor without_target(shell, std::nullopt, 2s);
    EXPECT_FALSE(without_target.probe());
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].second, false);

    test_support::FakeAppHandle quiet;
    Listener listener;
    ASSERT_TRUE(listener.open());
    ReachabilityMonitor quitting(quiet, listener.target(), 2s);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(quitting.probe(stop.get_token()));
    EXPECT_TRUE(quiet.events.empty());
}

}  // namespace
}  // namespace varnel::app::network
