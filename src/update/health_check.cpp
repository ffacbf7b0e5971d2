/*
 * Starts a program with --version, collects what it prints through a pipe and compares that with
 * the expected version. One deadline, taken just after the start, covers both phases: reading
 * until the output closes, then waiting for the exit. The child is killed if it overruns either
 * phase, and its exit is collected before the result is judged. Failures share one French sentence
 * around a specific detail.
 */
#include "update/health_check.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/text.hpp"
#include "util/spawn_signals.hpp"

extern char** environ;

namespace varnel::update {

namespace {

constexpr std::string_view failed =
    "Mise à jour refusée : la nouvelle version ne démarre pas correctement.";
// Stops the collecting, not the reading: a chatty program must not block on a full pipe. The test
// precedes the append, so 4095 bytes plus a full read of 512 can give 4607.
constexpr std::size_t max_output = 4096;

Error failure(std::string detail) {
    return Error(std::move(detail)).context(std::string(failed));
}

}  // namespace

Result<void> health_check(const std::filesystem::path& program, std::string_view version,
                          std::chrono::milliseconds timeout) {
    if (::access(program.c_str(), X_OK) != 0) {
        return fail(failure(fmt::format("{} absent ou non exécutable", program.string())));
    }
    int pipe_fds[2];
    // Both ends close on exec; the copy made by dup2 onto standard output does not, so the child
    // keeps just that one.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(failure(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    spawn::init_with_default_signals(attributes);

    std::string program_text = program.string();
    std::string flag = "--version";
    char* argv[] = {program_text.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    // posix_spawn() returns its error code instead of setting errno. The parent's write end is
    // closed by now: while it stayed open, read() would never report the end of the output.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return fail(failure(std::strerror(spawned)));
    }

    std::string output;
    bool timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[512];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The duration is cut to whole milliseconds, so less than 1 ms left counts as expired.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd polled{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // the deadline check ends the loop
        if (ready < 0) break;
        // poll() also returns when the child closes its end; read() then gives 0, which ends the
        // loop.
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (output.size() < max_output) output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    // It may close its output and still run: the deadline holds for the exit too.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (true) {
        // Before the deadline WNOHANG returns 0 while the child runs, and the loop looks again
        // every 10 ms. Once the child was killed the wait may block, since its end is certain.
        const pid_t done = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return fail(failure(std::strerror(errno)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            ::kill(pid, SIGKILL);
        } else {
            ::usleep(10'000);
        }
    }
    if (timed_out) return fail(failure("pas de réponse à --version dans le délai"));
    // A death by signal fails as well. The message shows the raw wait status, so exit code 3
    // appears as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(failure(fmt::format("--version a fini avec le statut {}", status)));
    }
    std::string_view printed = output;
    // Only one line feed goes: "1.2.0\n" matches "1.2.0", but "1.2.0\r\n" does not.
    if (printed.ends_with('\n')) printed.remove_suffix(1);
    if (printed != version) {
        // The output may be arbitrary bytes, so it is converted to valid UTF-8 before it enters
        // the message.
        return fail(failure(fmt::format("--version affiche « {} » au lieu de « {} »",
                                        text::to_valid_utf8(printed), version)));
    }
    return {};
}

}  // namespace varnel::update
