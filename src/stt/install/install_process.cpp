/*
 * Runs external programs for the installer and reads what they print. A child starts as the leader
 * of a new process group with exactly the environment it is given. The run function then drains
 * its two pipes in one poll loop that also watches the deadline and the stop token. If the loop is
 * cut short, the whole group is ended; otherwise the leader is reaped and what is left of its
 * group is killed.
 */
#include "stt/install/install_process.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/spawn_signals.hpp"

extern char** environ;

namespace varnel::stt::install::install_process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A child's output kept for an error message; older bytes are dropped first.
constexpr std::size_t max_captured_bytes = 1 << 20;
// Longest line passed on before it is cut.
constexpr std::size_t max_line_bytes = 4096;
// How often a waiting run looks at its stop token.
constexpr auto stop_poll = std::chrono::milliseconds(50);

Error os_error(int code) {
    return Error(std::generic_category().message(code));
}

// Cuts from the front, so the newest bytes survive: 1,048,600 bytes under the default limit of
// 1,048,576 lose their first 24. The cut counts bytes, so the kept text may begin inside a UTF-8
// sequence.
void keep_tail(std::string& captured, std::size_t limit = max_captured_bytes) {
    if (captured.size() > limit) captured.erase(0, captured.size() - limit);
}

// Carries an unfinished line from one read to the next in pending, so each stream needs a splitter
// of its own.
struct LineSplitter {
    std::string pending;

    void feed(std::string_view data, const LineSink& sink) {
        for (char c : data) {
            // CRLF ends the line at CR; the LF then finds pending empty and passes nothing on.
            if (c == '\n' || c == '\r') {
                flush(sink);
            } else if (pending.size() < max_line_bytes) {
                // Bytes past the limit are dropped until the line ends, not moved to a next line.
                pending += c;
            }
        }
    }
    void flush(const LineSink& sink) {
        if (!pending.empty() && sink) sink(pending);
        pending.clear();
    }
};

// Owns one descriptor. Copying is disabled because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool is_executable_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The ending is tested first because wait_status starts at 0, which reads as a clean exit: a
// stopped run would otherwise count as a success.
bool Outcome::succeeded() const {
    return ending == Ending::exited && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Environment current_environment() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    return env;
}

std::optional<std::string> env_value(const Environment& env, std::string_view name) {
    for (const auto& entry : env) {
        // The '=' must follow the name directly, so PATH does not match "PATHEXT=x". "NAME=" gives
        // an empty string, not nullopt.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name, const Environment& env) {
    const auto path = env_value(env, "PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

void end_group(int pid, std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    const auto until = Clock::now() + grace;
    while (Clock::now() < until) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, also ends the wait: no child is left to
        // collect.
        if (got == pid || (got < 0 && errno != EINTR)) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The rest of the group may outlive its leader; the group id cannot be
    // reused while any member lives, so this reaches only our children.
    ::kill(-pid, SIGKILL);
    if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

Result<int> spawn_in_group(const fs::path& program, const std::vector<std::string>& arguments,
                           const fs::path& working_dir, const Environment& env, int stdin_fd,
                           int stdout_fd, int stderr_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as stdin, a tool that asks a question reads end of file instead of waiting
    // for an answer.
    if (stdin_fd < 0) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    // Changes folder in the child only; the working directory of this process is shared by all its
    // threads.
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

    posix_spawnattr_t attributes;
    spawn::init_with_default_signals(attributes);
    // The flags are read back first because setflags replaces the whole set, including any that
    // init_with_default_signals put there.
    short flags = 0;
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    // Group 0 makes the child's own pid the group id, which is what lets kill(-pid) reach the
    // group.
    posix_spawnattr_setpgroup(&attributes, 0);

    // These strings own the bytes argv points to; all must be in place before data() is taken,
    // since growing the vector may move them.
    std::vector<std::string> argv_strings;
    argv_strings.push_back(program.string());
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argv_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = env;
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail(os_error(spawned));
    return static_cast<int>(pid);
}

Result<Outcome> run(const fs::path& program, const std::vector<std::string>& arguments,
                    const fs::path& working_dir, const Environment& env, const Limits& limits,
                    const LineSink& on_line) {
    if (limits.stop.stop_requested()) return Outcome{.ending = Ending::stopped};
    if (Clock::now() >= limits.deadline) return Outcome{.ending = Ending::deadline};
    Fd out_read;
    Fd out_write;
    Fd err_read;
    Fd err_write;
    int fds[2];
    // O_CLOEXEC keeps these ends out of children started by other threads; a write end inherited
    // there would hold back end of file here.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    out_read.fd = fds[0];
    out_write.fd = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    err_read.fd = fds[0];
    err_write.fd = fds[1];

    auto started =
        spawn_in_group(program, arguments, working_dir, env, -1, out_write.fd, err_write.fd);
    if (!started) return fail(std::move(started.error()));
    const pid_t pid = *started;
    // A pipe ends only when its last writer has closed, so the parent's own write ends must go
    // before reading.
    out_write.reset();
    err_write.reset();

    Outcome outcome;
    LineSplitter out_lines;
    LineSplitter err_lines;
    pollfd polled[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    int open_streams = 2;
    char buffer[8192];
    while (open_streams > 0) {
        if (limits.stop.stop_requested()) {
            outcome.ending = Ending::stopped;
            break;
        }
        const auto now = Clock::now();
        if (now >= limits.deadline) {
            outcome.ending = Ending::deadline;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - now);
        // The added 1 ms makes up for rounding down, so 0.4 ms left does not become a busy loop of
        // zero waits. 3000 ms left gives 50, 12 ms gives 13.
        const int wait_ms = static_cast<int>(
            std::min<long long>(left.count() + 1, static_cast<long long>(stop_poll.count())));
        const int ready = ::poll(polled, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int index = 0; index < 2; ++index) {
            if (polled[index].fd < 0 || polled[index].revents == 0) continue;
            const ssize_t got = ::read(polled[index].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            auto& captured = index == 0 ? outcome.out : outcome.err;
            auto& lines = index == 0 ? out_lines : err_lines;
            if (got <= 0) {
                lines.flush(on_line);
                // poll skips negative descriptors, so the other stream goes on alone; the Fd
                // object still closes this one.
                polled[index].fd = -1;
                --open_streams;
                continue;
            }
            const std::string_view data(buffer, static_cast<std::size_t>(got));
            captured.append(data);
            keep_tail(captured);
            outcome.output.append(data);
            keep_tail(outcome.output, 2 * max_captured_bytes);
            lines.feed(data, on_line);
        }
    }
    if (outcome.ending != Ending::exited) {
        end_group(pid, limits.kill_grace);
        return outcome;
    }
    while (::waitpid(pid, &outcome.wait_status, 0) < 0) {
        if (errno != EINTR) return fail(os_error(errno));
    }
    // Helpers the child left behind would hold the engine folder: end them.
    ::kill(-pid, SIGKILL);
    return outcome;
}

}  // namespace varnel::stt::install::install_process
