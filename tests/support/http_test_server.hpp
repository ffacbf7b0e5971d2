#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace varnel::test_support {

// One request as it reached the server.
struct HttpRequest {
    std::string method;
    std::string target;
    // The request line and header lines exactly as sent, up to the blank line.
    std::string head;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), if any.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::string content_type = "application/json";
    // Sent instead of the response built from the fields above.
    std::optional<std::string> raw;
    // Keep the connection open after sending (or without sending anything
    // when `silent`), until the server stops.
    bool hang = false;
    bool silent = false;
};

// A PEM certificate for 127.0.0.1 / localhost and its key, made with the
// openssl command line in `dir`. It is its own authority: give `cert` to the
// client as the CA file.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
[[nodiscard]] std::optional<TestCertificate> make_test_certificate(
    const std::filesystem::path& dir);

// A small HTTP/1.1 server on 127.0.0.1 (any free port), plain or TLS, that
// records every request and answers from a handler. One thread per
// connection; every connection is closed after its answer.
class HttpTestServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit HttpTestServer(std::optional<TestCertificate> tls = std::nullopt);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    [[nodiscard]] bool started() const { return listen_fd >= 0; }
    [[nodiscard]] std::uint16_t port() const { return bound_port; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    [[nodiscard]] std::string origin() const;

    void set_handler(Handler handler);
    void always(HttpResponse response);

    [[nodiscard]] std::vector<HttpRequest> requests() const;
    // Waits until `count` requests have arrived; false on time-out.
    [[nodiscard]] bool wait_for_requests(std::size_t count,
                                         std::chrono::milliseconds timeout) const;
    [[nodiscard]] std::size_t connections() const;

    // Closes the listening socket and every connection, joins the threads.
    void stop();

private:
    void accept_loop();
    void serve(int fd);

    std::optional<TestCertificate> tls;
    SSL_CTX* ssl_context = nullptr;
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    std::uint16_t bound_port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    Handler handler;
    std::vector<HttpRequest> received;
    std::vector<int> open_fds;
    std::vector<std::thread> connection_threads;
    std::size_t accepted = 0;
};

}  // namespace varnel::test_support
