#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// Child processes of the engine installer (uv, Python, pip, the engine under
// self-test): each runs in a process group of its own, so that ending it ends
// everything it started (pip's build helpers, uv's downloads) too.
//
// Threading: every function blocks its caller until the child has ended and
// been reaped; any thread may call them. `stop` may be requested from any
// other thread (quit, a failed step elsewhere).
namespace varnel::stt::install::install_process {

// "NAME=value" strings: the environment the children get, and whose PATH is
// searched for programs.
using Environment = std::vector<std::string>;
[[nodiscard]] Environment current_environment();
[[nodiscard]] std::optional<std::string> env_value(const Environment& env, std::string_view name);

// The first regular executable file called `name` in the PATH of `env`.
// Empty and relative PATH entries are skipped.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                                const Environment& env);

// Called with each line a child prints on stdout or stderr (LF or CR ends a
// line: progress bars redraw with CR).
using LineSink = std::function<void(std::string_view line)>;

// What ended a child other than its own exit.
enum class Ending { exited, deadline, stopped };

struct Outcome {
    Ending ending = Ending::exited;
    // waitpid's status (meaningful for `exited`).
    int wait_status = 0;
    std::string out;  // last MiB of stdout
    std::string err;  // last MiB of stderr
    // Both streams as they came, the way a terminal shows them (last 2 MiB):
    // what a failure's technical details hold.
    std::string output;

    [[nodiscard]] bool succeeded() const;
};

struct Limits {
    // The child (and its group) is ended at this point.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::stop_token stop;
    // Between the polite end (SIGTERM to the group) and the forced one (SIGKILL).
    std::chrono::milliseconds kill_grace{2'000};
};

// Starts `program` with `arguments` (no shell) in `working_dir` with exactly
// `env`, stdin from /dev/null, stdout and stderr captured, in a new process
// group; waits for it. At the deadline or on a stop request the whole group
// gets SIGTERM, then SIGKILL after the grace. An error only when it cannot be
// started (the OS reason).
[[nodiscard]] Result<Outcome> run(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_dir, const Environment& env,
                                  const Limits& limits, const LineSink& on_line = {});

// Starts `program` with `arguments` (no shell) in `working_dir` with exactly
// `env`, in a new process group whose id is the returned pid; the child's
// stdin, stdout and stderr are the given descriptors (which it does not keep
// open beyond those three). The caller reaps it (see `end_group`).
[[nodiscard]] Result<int> spawn_in_group(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         const std::filesystem::path& working_dir,
                                         const Environment& env, int stdin_fd, int stdout_fd,
                                         int stderr_fd);

// Ends a whole process group: SIGTERM, then SIGKILL once `grace` has passed
// or at once when the leader `pid` is already gone; reaps the leader.
void end_group(int pid, std::chrono::milliseconds grace);

}  // namespace varnel::stt::install::install_process
