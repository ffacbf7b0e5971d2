/*
 * Runs a loopback HTTP server for client tests, with a helper that makes the certificate for its
 * TLS mode. The constructor binds a port and starts the accept thread; each accepted connection
 * gets a thread that reads one request, records it and answers through the current handler. One
 * mutex guards the handler, the records, the lists of descriptors and threads, and the stop flag,
 * while `changed` wakes whoever waits for a request or for the stop. Stopping joins the accept
 * thread first, so that the list of connection threads is final when it is collected.
 */
#include "support/http_test_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnel::test_support {
namespace {

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter since tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads and writes through TLS when there is a session, plainly otherwise.
struct Stream {
    int fd;
    SSL* ssl = nullptr;

    long read(char* buffer, std::size_t size) const {
        if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
        return ::recv(fd, buffer, size, 0);
    }
    // One call may take only part of the data, so the loop drops what was written and goes on
    // until nothing is left.
    bool write_all(std::string_view data) const {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a
            // SIGPIPE that would end the test process.
            const long written = ssl != nullptr
                                     ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                     : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (written <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }
};

// Gives nothing when the peer closes or a read fails before the head and the declared body are
// complete.
std::optional<HttpRequest> read_request(const Stream& stream) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const long got = stream.read(buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    HttpRequest request;
    // The added 2 keeps the line break of the last header and leaves out the blank line.
    request.head = data.substr(0, head_end + 2);
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < head_end) {
        const std::size_t line_end = data.find("\r\n", line_start);
        const std::string line = data.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            const auto space1 = line.find(' ');
            const auto space2 = line.find(' ', space1 + 1);
            request.method = line.substr(0, space1);
            // For "GET /v1 HTTP/1.1" the spaces are at 3 and 7, so the target is the 7 - 3 - 1 = 3
            // characters from position 4: "/v1".
            request.target = line.substr(space1 + 1, space2 - space1 - 1);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // A value made only of spaces becomes empty, since erasing up to npos removes everything.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    if (auto declared = request.header("Content-Length")) length = std::stoul(*declared);
    // A client that sent this header may hold its body back until the interim answer, so it goes
    // out before the body is read.
    if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
        if (!stream.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    // The reads for the head may already have brought in part of the body; it starts after the
    // four bytes of the blank-line marker.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        const long got = stream.read(buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    return request;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<TestCertificate> make_test_certificate(const std::filesystem::path& dir) {
    TestCertificate made{dir / "server.crt", dir / "server.key"};
    const std::string cert = made.cert.string();
    const std::string key = made.key.string();
    std::vector<std::string> arguments = {"openssl",
                                          "req",
                                          "-x509",
                                          "-newkey",
                                          "ec",
                                          "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1",
                                          "-nodes",
                                          "-days",
                                          "2",
                                          "-subj",
                                          "/CN=localhost",
                                          "-addext",
                                          "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                          "-addext",
                                          "basicConstraints=critical,CA:TRUE",
                                          "-keyout",
                                          key,
                                          "-out",
                                          cert};
    // These pointers refer into `arguments`, which must stay unchanged until the spawn. The
    // closing null ends the list.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    // The wait makes the call synchronous, so both files are written by the time it returns. A
    // child ended by a signal counts as a failure, like a non-zero exit code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return made;
}

// Failures are not thrown: an early return leaves listen_fd at -1, which started() reports as
// false.
HttpTestServer::HttpTestServer(std::optional<TestCertificate> tls_files)
    : tls(std::move(tls_files)) {
    // Set before the accept thread exists, so a connection finds a handler even if the test sets
    // none: status 200 with an empty body.
    handler = [](const HttpRequest&) { return HttpResponse{}; };
    if (tls) {
        ssl_context = SSL_CTX_new(TLS_server_method());
        if (ssl_context == nullptr ||
            SSL_CTX_use_certificate_chain_file(ssl_context, tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ssl_context, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
            return;
        }
    }
    if (pipe(wake_pipe) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return;
    }
    bound_port = ntohs(address.sin_port);
    listen_fd = fd;
    acceptor = std::thread([this] { accept_loop(); });
}

// The threads use the pipe and the TLS context, so they are joined before either is released.
HttpTestServer::~HttpTestServer() {
    stop();
    for (int& fd : wake_pipe) {
        if (fd >= 0) ::close(fd);
    }
    if (ssl_context != nullptr) SSL_CTX_free(ssl_context);
}

std::string HttpTestServer::origin() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(bound_port);
}

// A connection that has already copied the previous handler still answers with it.
void HttpTestServer::set_handler(Handler new_handler) {
    std::lock_guard lock(mutex);
    handler = std::move(new_handler);
}

void HttpTestServer::always(HttpResponse response) {
    set_handler([response](const HttpRequest&) { return response; });
}

std::vector<HttpRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex);
    return received;
}

// Requests that arrived before the call count too, because the condition is tested before any
// waiting.
bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return received.size() >= count; });
}

std::size_t HttpTestServer::connections() const {
    std::lock_guard lock(mutex);
    return accepted;
}

void HttpTestServer::stop() {
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // Set under the same lock that accept_loop takes to register a connection: a new
        // descriptor is either already in open_fds and shut down here, or accept_loop sees the
        // flag and closes it.
        stopping = true;
        // Unblocks the connection threads waiting in a read.
        for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Wakes the accept thread, whose poll has no time-out.
    if (wake_pipe[1] >= 0) (void)!::write(wake_pipe[1], "x", 1);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> threads;
    {
        // The threads are joined outside the lock because serve() needs the mutex to finish;
        // joining while holding it would deadlock.
        std::lock_guard lock(mutex);
        threads.swap(connection_threads);
    }
    for (auto& thread : threads) thread.join();
    if (listen_fd >= 0) {
        ::close(listen_fd);
        listen_fd = -1;
    }
}

void HttpTestServer::accept_loop() {
    while (true) {
        pollfd watched[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;
        // Tested before the listening socket, so a stop wins over a connection that is ready at
        // the same moment.
        if (watched[1].revents != 0) return;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        ++accepted;
        open_fds.push_back(fd);
        connection_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpTestServer::serve(int fd) {
    Stream stream{fd};
    // Leaving the list and closing happen under one lock. Otherwise stop() could shut down a
    // descriptor number the kernel had already given to something else.
    const auto finish = [&] {
        if (stream.ssl != nullptr) {
            SSL_shutdown(stream.ssl);
            SSL_free(stream.ssl);
        }
        std::lock_guard lock(mutex);
        open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
        ::close(fd);
    };
    if (ssl_context != nullptr) {
        stream.ssl = SSL_new(ssl_context);
        SSL_set_fd(stream.ssl, fd);
        // A client that rejects the certificate ends here, so it counts in connections() but
        // leaves nothing in requests().
        if (SSL_accept(stream.ssl) != 1) {
            ERR_clear_error();
            finish();
            return;
        }
    }
    auto request = read_request(stream);
    if (!request) {
        finish();
        return;
    }
    Handler current;
    {
        // The request is recorded before it is answered, so a client holding its answer will find
        // it in requests(). The handler is copied and then called without the lock, which lets it
        // use the server's own locking methods.
        std::lock_guard lock(mutex);
        received.push_back(*request);
        current = handler;
    }
    changed.notify_all();
    const HttpResponse response = current(*request);
    if (!response.silent) {
        std::string raw = response.raw.value_or("");
        if (!response.raw) {
            raw = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason +
                  "\r\nContent-Type: " + response.content_type +
                  "\r\nContent-Length: " + std::to_string(response.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + response.body;
        }
        (void)stream.write_all(raw);
    }
    // Without hang, a silent response just closes the connection. With it, the thread sleeps until
    // stop() sets the flag and notifies.
    if (response.hang) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
    }
    finish();
}

}  // namespace varnel::test_support
