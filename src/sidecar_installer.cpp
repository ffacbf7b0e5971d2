/*
 * Runs the installation as a fixed chain of steps in the target folder: copy the sources, get a
 * Python, create the venv, install the dependencies, then write the marker. The chain branches
 * once, on whether a `uv` is found, and both branches end up starting child processes through
 * `run_process`. A child's output is kept for error messages and cut into lines, which the
 * dependency step turns into progress events. The first failure ends the run and leaves the files
 * in place, so the marker, removed at the start and written last, tells a complete installation
 * from a partial one.
 */
#include "sidecar_installer.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/sidecar_layout.hpp"
#include "platform/app_handle.hpp"
#include "util/logging.hpp"
#include "util/spawn_signals.hpp"
#include "util/text.hpp"

// Declared outside the namespace on purpose: inside it, the name would mean a different variable
// from the one the C library defines.
extern char** environ;

namespace varnel::sidecar_installer {

namespace fs = std::filesystem;

namespace {

// The texts sent when a step starts, or for the last one when the run has ended. The Python step
// has two, one for each way of getting it.
constexpr std::string_view copy_message = "Copie des fichiers sources";
constexpr std::string_view download_python_message = "Téléchargement de Python 3.11 (~25 MB)";
constexpr std::string_view system_python_message = "Python 3.11 du système";
constexpr std::string_view venv_message = "Création du venv";
constexpr std::string_view deps_message = "Installation des dépendances (~1 GB, plusieurs minutes)";
constexpr std::string_view done_message = "Installation terminée";

constexpr std::string_view already_running_message =
    "Une installation du moteur de reconnaissance vocale est déjà en cours. Attendez qu'elle se "
    "termine.";
// Ends each of the three refusals of `find_system_python`, so it must read well after a full
// sentence.
constexpr std::string_view install_packages_hint =
    "Installez les paquets Debian python3 et python3-venv (sudo apt install python3 "
    "python3-venv), puis relancez l'installation.";

// A child's output kept for an error message; older bytes are dropped first.
constexpr std::size_t max_captured_bytes = 1 << 20;
// Longest line kept from a child's output before it is cut for display.
constexpr std::size_t max_line_bytes = 4096;
// Longest progress message, in bytes.
constexpr std::size_t max_progress_bytes = 240;

// Prints "<major>.<minor> venv" or "<major>.<minor> novenv": whether this
// Python can build a virtual environment (Debian splits ensurepip off into
// python3-venv).
constexpr const char* python_probe =
    "import sys\n"
    "try:\n"
    "    import ensurepip, venv\n"
    "except ImportError:\n"
    "    state = 'novenv'\n"
    "else:\n"
    "    state = 'venv'\n"
    "print('%d.%d %s' % (sys.version_info[0], sys.version_info[1], state))\n";

// Process-wide and taken only through `RunningGuard` in `install_sidecar_command`.
// `install_sidecar` does not look at it, so a direct caller has to prevent overlapping runs
// itself.
std::atomic<bool> install_running{false};

void emit(platform::AppHandle& app, InstallStep step, std::string_view message) {
    app.emit(progress_event, to_json(ProgressEvent{step, std::string(message)}));
}

// The argument list the way the messages show it: ["python", "install", "3.11"].
std::string debug_list(const std::vector<std::string>& arguments) {
    std::string shown = "[";
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index > 0) shown += ", ";
        shown += text::quoted(arguments[index]);
    }
    return shown + "]";
}

// For messages only: nothing is quoted, so an argument containing a space cannot be told from two
// arguments. The commands themselves are started from the list, not from this text.
std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    return line;
}

// Takes the code as a parameter instead of reading errno, because `posix_spawn` returns its error
// and `write_marker` has to save one across a `close`.
Error os_error(int code) {
    return Error(std::generic_category().message(code));
}

// Keeps the end of the output, where a failing tool usually says why it stopped. The cut can fall
// inside a UTF-8 character, which is why `run_step` repairs the text before showing it.
void keep_tail(std::string& captured) {
    if (captured.size() > max_captured_bytes) {
        captured.erase(0, captured.size() - max_captured_bytes);
    }
}

// Cuts a stream into lines at LF or CR (progress bars redraw with CR).
struct LineSplitter {
    std::string pending;

    // A line may arrive over several reads, so `pending` carries the unfinished part to the next
    // call. CR LF gives one line, since the LF finds `pending` empty. Past 4096 bytes the rest of
    // a line is dropped up to its next break, which bounds memory for a child that never ends its
    // lines.
    void feed(std::string_view data, const LineSink& sink) {
        for (char c : data) {
            if (c == '\n' || c == '\r') {
                flush(sink);
            } else if (pending.size() < max_line_bytes) {
                pending += c;
            }
        }
    }
    // Also called at the end of a stream, for a last line without a line break. Empty lines are
    // not reported, and an empty sink is allowed: the text is then just dropped.
    void flush(const LineSink& sink) {
        if (!pending.empty() && sink) sink(pending);
        pending.clear();
    }
};

// `wait_status` is the raw value from `waitpid`, not an exit code. It must be read through the W…
// macros, and a child killed by a signal counts as failed whatever it printed.
struct ProcessOutcome {
    int wait_status = 0;
    std::string out;
    std::string err;

    [[nodiscard]] bool succeeded() const {
        return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    }
};

// Owns both ends, with -1 for an end that is not open or was already closed. Whoever closes an end
// by hand must set it to -1, or the destructor would close that number again, perhaps after it was
// reused for another file.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

// Starts `program` with `arguments` (no shell), stdin from /dev/null, stdout
// and stderr captured, in `working_dir` with exactly `env`; waits for it.
Result<ProcessOutcome> run_process(const fs::path& program,
                                   const std::vector<std::string>& arguments,
                                   const fs::path& working_dir, const Environment& env,
                                   const LineSink& on_line) {
    Pipe out;
    Pipe err;
    int fds[2];
    // Close-on-exec keeps these descriptors out of any other child the program starts meanwhile.
    // Such a child would hold a write end open and delay the end of the stream for as long as it
    // lives.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    out.read = fds[0];
    out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    err.read = fds[0];
    err.write = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates made here do not inherit close-on-exec, so the child keeps them as its stdout
    // and stderr while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

    posix_spawnattr_t attributes;
    spawn::init_with_default_signals(attributes);

    // `argv` points into these strings, so the list must be complete before the first pointer is
    // taken and must stay unchanged until the spawn. The same holds for `env_strings` and `envp`.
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
    // `posix_spawn` does not search PATH, so `program` has to be a path. It returns the error code
    // itself and does not report through errno. The actions and attributes are released before the
    // result is looked at, so a failure does not leak them.
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail(os_error(spawned));
    ::close(out.write);
    // The parent must give up its write ends: while it held one, the reads below would never see
    // the end of the stream and the loop would not finish.
    out.write = -1;
    ::close(err.write);
    err.write = -1;

    ProcessOutcome outcome;
    LineSplitter out_lines;
    LineSplitter err_lines;
    // Both streams are watched together. Reading one to its end first could block for good, with
    // the child stuck writing to the other pipe once that is full.
    pollfd polled[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    int open_streams = 2;
    char buffer[8192];
    while (open_streams > 0) {
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int index = 0; index < 2; ++index) {
            // Tests for any event and not just POLLIN, because a closed pipe may report only
            // POLLHUP; the read then returns 0 and ends that stream.
            if (polled[index].fd < 0 || polled[index].revents == 0) continue;
            const ssize_t got = ::read(polled[index].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            const std::string_view data(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
            auto& captured = index == 0 ? outcome.out : outcome.err;
            auto& lines = index == 0 ? out_lines : err_lines;
            if (got <= 0) {
                lines.flush(on_line);
                // `poll` skips negative descriptors, so this retires the stream without closing
                // it. The `Pipe` still owns the real descriptor and closes it on return.
                polled[index].fd = -1;
                --open_streams;
                continue;
            }
            captured.append(data);
            keep_tail(captured);
            lines.feed(data, on_line);
        }
    }
    // Collects the exit status and keeps the child from staying a zombie. The streams are drained
    // first, since a child blocked on a full pipe could not exit.
    while (::waitpid(pid, &outcome.wait_status, 0) < 0) {
        if (errno != EINTR) return fail(os_error(errno));
    }
    return outcome;
}

// Runs one step's command. `shown` is how the messages name it.
Result<void> run_step(const fs::path& program, const std::vector<std::string>& arguments,
                      const std::string& shown, const fs::path& working_dir, const Environment& env,
                      const LineSink& on_line) {
    logging::debug(log_target, "run {}", shown);
    auto outcome = run_process(program, arguments, working_dir, env, on_line);
    if (!outcome) return fail(std::move(outcome.error()).context(shown));
    // The status in the log is the raw one: on Linux, exit code 1 appears as 256. The returned
    // error carries the child's stderr instead, cut to its last 1 MiB.
    if (!outcome->succeeded()) {
        logging::warn(log_target, "{} ended with status {}", shown, outcome->wait_status);
        return fail(fmt::format("{} failed: {}", shown, text::to_valid_utf8(outcome->err)));
    }
    return {};
}

// The '=' must follow the name directly, so looking up PATH does not match "PATHS=/x". The first
// match wins, and "PATH=" gives an empty string, not nullopt.
std::optional<std::string> env_value(const Environment& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// The regular-file test is needed because folders usually carry the execute permission too and
// would pass `access` alone.
bool is_executable_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

// `program` is what gets run; `name` is the short form the error messages show.
struct SystemPython {
    fs::path program;
    std::string name;
};

// Finds a Python 3.11 or newer that can make a virtual environment, or the
// French message telling the doctor what to install.
Result<SystemPython> find_system_python(const fs::path& working_dir, const Environment& env) {
    // Reasons for passing over a candidate are only remembered here, so an old python3.11 or one
    // without venv does not stop python3 from being tried.
    std::optional<std::string> too_old;
    bool missing_venv = false;
    for (const char* name : {"python3.11", "python3"}) {
        auto program = find_on_path(name, env);
        if (!program) continue;
        auto probe = run_process(*program, {"-c", python_probe}, working_dir, env, {});
        if (!probe || !probe->succeeded()) {
            logging::warn(log_target, "{} ({}) does not answer as a Python", name,
                          program->string());
            continue;
        }
        const std::string answer(text::trim(probe->out));
        // "3.12 venv" has its space at 4, giving version "3.12", then major 3 and minor 12.
        // Without a space, the whole answer is taken as the version, and the venv test below turns
        // it down.
        const auto space = answer.find(' ');
        const std::string version = answer.substr(0, space);
        const auto dot = version.find('.');
        int major = 0;
        int minor = 0;
        try {
            major = std::stoi(version.substr(0, dot));
            minor = dot == std::string::npos ? 0 : std::stoi(version.substr(dot + 1));
        } catch (const std::exception&) {
            logging::warn(log_target, "{} gave an unreadable version", name);
            continue;
        }
        // Compared as numbers because text order would be wrong: "3.9" sorts after "3.11", yet 9 <
        // 11 makes it too old.
        if (major < 3 || (major == 3 && minor < 11)) {
            too_old = version;
            continue;
        }
        if (space == std::string::npos || answer.substr(space + 1) != "venv") {
            missing_venv = true;
            continue;
        }
        logging::info(log_target, "using the system Python {} ({})", version, program->string());
        return SystemPython{*program, name};
    }
    // A missing venv module is reported ahead of an old version: that Python was recent enough, so
    // it is the nearest to working.
    if (missing_venv) {
        return fail(fmt::format("Le module venv de Python est absent de cet ordinateur. {}",
                                install_packages_hint));
    }
    if (too_old) {
        return fail(
            fmt::format("Le Python de cet ordinateur (version {}) est trop ancien : il faut "
                        "Python 3.11 ou plus récent. {}",
                        *too_old, install_packages_hint));
    }
    return fail(
        fmt::format("Python 3.11 est introuvable sur cet ordinateur. {}", install_packages_hint));
}

// The marker stays empty, as its presence is the whole message. It is synced before success is
// reported.
Result<void> write_marker(const fs::path& target) {
    const fs::path marker = target / install_complete_marker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error(errno).context("create install marker"));
    const bool synced = ::fsync(fd) == 0;
    // Saved at once, since the `close` that follows may change errno.
    const int sync_error = errno;
    ::close(fd);
    if (!synced) return fail(os_error(sync_error).context("create install marker"));
    // The marker's name must reach the disk too.
    const int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: a folder that cannot be opened or synced does not fail the installation.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Holds the one-run-at-a-time flag for the life of a run.
struct RunningGuard {
    bool owned = false;
    RunningGuard() {
        bool expected = false;
        owned = install_running.compare_exchange_strong(expected, true);
    }
    ~RunningGuard() {
        // Only the run that set the flag clears it. Otherwise a refused second run would release
        // the flag while the first is still working.
        if (owned) install_running = false;
    }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;
};

}  // namespace

// These paths come from the shared layout, while the installer builds its own from `target` and
// the constants of the header. Both must name the same files, or a finished installation would not
// be recognised.
fs::path sidecar_dir(const fs::path& data_dir) { return app::sidecar_layout::folder(data_dir); }
fs::path interpreter_path(const fs::path& data_dir) { return app::sidecar_layout::python(data_dir); }
fs::path entry_script_path(const fs::path& data_dir) { return app::sidecar_layout::entry_script(data_dir); }
fs::path install_marker_path(const fs::path& data_dir) {
    return app::sidecar_layout::install_complete(data_dir);
}

std::string_view step_name(InstallStep step) {
    switch (step) {
        case InstallStep::CopySources:
            return "CopySources";
        case InstallStep::InstallPython:
            return "InstallPython";
        case InstallStep::CreateVenv:
            return "CreateVenv";
        case InstallStep::InstallDeps:
            return "InstallDeps";
        case InstallStep::Done:
            return "Done";
    }
    // Reached only by a value outside the enumeration. With no `default` in the switch, compilers
    // can warn when a new step is not handled.
    return "Done";
}

nlohmann::ordered_json to_json(const ProgressEvent& event) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["step"] = step_name(event.step);
    json["message"] = event.message;
    return json;
}

Environment current_environment() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    return env;
}

// Relative entries are skipped as well as empty ones: "/usr/bin::bin:/opt" searches only /usr/bin
// and /opt. The result is therefore absolute and stays right when `run_process` changes folder
// before starting it.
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

// Does not check that a system Python exists. That search waits for the Python step, so its
// failure arrives after that step was announced.
Toolchain choose_toolchain(const fs::path& bundled_uv, const Environment& env) {
    if (is_executable_file(bundled_uv)) return {ToolSource::bundled_uv, bundled_uv};
    if (auto found = find_on_path(uv_name, env)) return {ToolSource::path_uv, *found};
    return {ToolSource::system_python, {}};
}

// Works on repaired UTF-8, which the cut at the end relies on. "ESC[32mDone ESC[0m" comes out as
// "Done": each sequence is dropped, then the blanks are trimmed. Other control characters become
// spaces, so that a tab still separates words.
std::string progress_line(std::string_view raw) {
    const std::string valid = text::to_valid_utf8(raw);
    std::string cleaned;
    for (std::size_t index = 0; index < valid.size(); ++index) {
        const auto byte = static_cast<unsigned char>(valid[index]);
        if (byte == 0x1b && index + 1 < valid.size() && valid[index + 1] == '[') {
            // A terminal colour or cursor sequence: ESC [ parameters final-byte.
            index += 2;
            // Stops on the final byte, which the loop's own increment then skips. A sequence with
            // no final byte swallows the rest of the line.
            while (index < valid.size() && (static_cast<unsigned char>(valid[index]) < 0x40 ||
                                            static_cast<unsigned char>(valid[index]) > 0x7e)) {
                ++index;
            }
            continue;
        }
        cleaned += (byte < 0x20 || byte == 0x7f) ? ' ' : valid[index];
    }
    std::string line(text::trim(cleaned));
    // The limit applies before the ellipsis is added. If a two-byte "é" starts at byte 239, the
    // cut moves back from 240 to 239 and drops the whole letter.
    if (line.size() > max_progress_bytes) {
        std::size_t cut = max_progress_bytes;
        // Never cut inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
        line += "…";
    }
    return line;
}

Result<void> run_uv(const fs::path& uv, const std::vector<std::string>& arguments,
                    const fs::path& working_dir, const Environment& env, const LineSink& on_line) {
    return run_step(uv, arguments, fmt::format("uv {}", debug_list(arguments)), working_dir, env,
                    on_line);
}

Result<void> install_sidecar(const InstallPaths& paths, platform::AppHandle& app,
                             const Environment& env) {
    const fs::path& target = paths.target;
    emit(app, InstallStep::CopySources, copy_message);
    std::error_code code;
    // An existing folder is not an error, so a new run can repair or update an earlier
    // installation in place.
    fs::create_directories(target, code);
    if (code) return fail(Error(code.message()).context("create target_dir"));
    // A run that stops half-way must not leave the previous run's marker.
    fs::remove(target / install_complete_marker, code);
    // Removing a marker that does not exist sets no error, so a first installation passes here. A
    // real failure must stop the run before any source is replaced, as the old marker would vouch
    // for mixed files.
    if (code) return fail(Error(code.message()).context("remove install marker"));
    for (const char* name : source_files) {
        const fs::path source = paths.sources / name;
        const fs::path destination = target / name;
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, code);
        if (code) {
            return fail(
                Error(code.message())
                    .context(fmt::format("copy {} → {}", source.string(), destination.string())));
        }
    }

    // Each line of the dependency installer becomes a progress message of its step.
    const LineSink forward = [&app](std::string_view raw) {
        // Called on this thread while `run_step` waits, so holding `app` by reference is enough. A
        // line made only of colour codes or blanks becomes empty and sends no event.
        auto line = progress_line(raw);
        if (!line.empty()) emit(app, InstallStep::InstallDeps, line);
    };

    const Toolchain tools = choose_toolchain(paths.bundled_uv, env);
    if (tools.source != ToolSource::system_python) {
        logging::info(log_target, "installing the engine with {} uv {}",
                      tools.source == ToolSource::bundled_uv ? "the bundled" : "PATH's",
                      tools.uv.string());
        emit(app, InstallStep::InstallPython, download_python_message);
        // Neither this step nor the venv step passes a sink: their output is only kept for the
        // error message.
        if (auto done = run_uv(tools.uv, {"python", "install", "3.11"}, target, env); !done)
            return done;
        emit(app, InstallStep::CreateVenv, venv_message);
        if (auto done = run_uv(tools.uv, {"venv", "--python", "3.11", ".venv"}, target, env);
            !done) {
            return done;
        }
        emit(app, InstallStep::InstallDeps, deps_message);
        // `--python` names the new environment's interpreter, so the packages go there. The path
        // is relative and resolves because the child runs in `target`.
        if (auto done = run_uv(
                tools.uv, {"pip", "install", "--python", venv_python, "-r", "requirements.txt"},
                target, env, forward);
            !done) {
            return done;
        }
    } else {
        logging::info(log_target, "no uv: installing the engine with the system Python");
        emit(app, InstallStep::InstallPython, system_python_message);
        auto python = find_system_python(target, env);
        if (!python) return fail(std::move(python.error()));
        emit(app, InstallStep::CreateVenv, venv_message);
        const std::vector<std::string> venv_arguments = {"-m", "venv", ".venv"};
        if (auto done = run_step(python->program, venv_arguments,
                                 fmt::format("{} {}", python->name, joined(venv_arguments)), target,
                                 env, {});
            !done) {
            return done;
        }
        emit(app, InstallStep::InstallDeps, deps_message);
        const std::vector<std::string> pip_arguments = {"-m", "pip", "install", "-r",
                                                        "requirements.txt"};
        // Runs the venv's own Python, not the system one, so that pip installs into `.venv`.
        if (auto done = run_step(target / venv_python, pip_arguments,
                                 fmt::format("{} {}", venv_python, joined(pip_arguments)), target,
                                 env, forward);
            !done) {
            return done;
        }
    }

    // Must come after every other step and before Done is announced, so that whoever reacts to
    // Done finds the marker already there.
    if (auto marked = write_marker(target); !marked) return marked;
    emit(app, InstallStep::Done, done_message);
    logging::info(log_target, "engine installed in {}", target.string());
    return {};
}

Result<void> install_sidecar_command(platform::AppHandle& app, const fs::path& data_dir,
                                     const Environment& env) {
    // Has to remain a named variable: it holds the flag until the function returns, on the failure
    // paths too.
    RunningGuard guard;
    if (!guard.owned) return fail(std::string(already_running_message));
    const fs::path resources = app.resource_dir();
    // With an empty folder the paths below would become relative, and `uv` and the sources would
    // be looked for in the working folder.
    if (resources.empty()) return fail("dossier des ressources introuvable");
    auto installed = install_sidecar({.bundled_uv = resources / uv_name,
                                      .sources = resources / sources_dir_name,
                                      .target = sidecar_dir(data_dir)},
                                     app, env);
    if (!installed)
        logging::warn(log_target, "engine install failed: {}", installed.error().full());
    return installed;
}

}  // namespace varnel::sidecar_installer
