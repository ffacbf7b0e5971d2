/*
 * Runs a child process and exchanges JSON lines with it over two pipes. `spawn` builds the pipes,
 * the child and a wake descriptor, then the object, whose constructor starts the reader thread.
 * Going out, `send` makes a line with `to_wire` and `write_all` pushes it into the non-blocking
 * stdin pipe. Coming in, `read_loop` cuts the output into lines, `parse_event` turns a line into a
 * typed event, and `deliver` queues it for `receive`. The two directions share no lock: one mutex
 * covers stdin, the other the event queue, so a slow write does not hold back reading.
 */
#include "stt/sidecar.hpp"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/words.hpp"
#include "util/bounded_json.hpp"
#include "util/logging.hpp"
#include "util/named_thread.hpp"
#include "util/spawn_signals.hpp"
#include "util/text.hpp"

extern char** environ;

namespace varnel::stt {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::stt::sidecar";
// Size of one read, not a limit on a line: longer lines are put together across reads in
// `read_loop`.
constexpr std::size_t read_buffer_size = 8192;
constexpr std::size_t max_line_bytes = max_engine_line_bytes;
constexpr std::string_view line_too_long =
    "ligne du moteur de transcription trop longue (plus de 4 Mio) : ignorée";

std::string system_error_text(int code) { return std::strerror(code); }

// Merges several lambdas into one visitor with one call operator per type. An alternative added to
// the variant without its own lambda stops the build instead of being missed at run time.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which deduces no aggregate's arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Field names that an error message may repeat. A key outside this list comes from the engine's
// line and could hold anything, so `parse_event` reports its duplicate without naming it.
constexpr std::array<std::string_view, 8> known_keys = {"type",      "session_id", "text", "confidence",
                                                         "chunk_seq", "message",    "run",  "committed"};

bool is_known_key(std::string_view key) {
    for (auto known : known_keys) {
        if (known == key) return true;
    }
    return false;
}

Result<std::string> string_field(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    return found->get<std::string>();
}

Result<float> float_field(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    // Whole numbers pass too: a confidence written as 1 is read as 1.0.
    if (!found->is_number()) return fail(fmt::format("invalid type for `{}`: expected a number", key));
    return static_cast<float>(found->get<double>());
}

Result<std::uint64_t> sequence_field(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    // A negative or fractional value, such as -1 or 5.0, is refused rather than converted, so a
    // sequence number cannot wrap round or be rounded.
    if (!found->is_number_unsigned()) {
        return fail(fmt::format("invalid type for `{}`: expected a non-negative integer", key));
    }
    return found->get<std::uint64_t>();
}

// A field an older engine may leave out.
Result<std::optional<std::uint64_t>> optional_sequence_field(const nlohmann::json& object, std::string_view key) {
    // Only a missing key counts as left out. A key present with null or a value of the wrong type
    // goes on to `sequence_field` and fails the whole line.
    if (!object.contains(key)) return std::optional<std::uint64_t>{};
    auto value = sequence_field(object, key);
    if (!value) return fail(value.error());
    return std::optional<std::uint64_t>{*value};
}

// The fields a partial and a final text share, read in their wire order.
Result<Final> text_event(const nlohmann::json& object) {
    auto session_id = string_field(object, "session_id");
    if (!session_id) return fail(session_id.error());
    auto text = string_field(object, "text");
    if (!text) return fail(text.error());
    auto confidence = float_field(object, "confidence");
    if (!confidence) return fail(confidence.error());
    auto run = optional_sequence_field(object, "run");
    if (!run) return fail(run.error());
    // `Final` has exactly the shared fields, so it also carries them for a partial, which
    // `parse_event` completes. A missing run becomes 0.
    return Final{std::move(*session_id), std::move(*text), *confidence, run->value_or(0)};
}

// Only the message is required. An error without a session keeps `session_id` empty, and
// `chunk_seq` stays optional so that chunk 0 can be told from no chunk at all; a missing run, by
// contrast, becomes 0.
Result<EngineError> error_event(const nlohmann::json& object) {
    auto message = string_field(object, "message");
    if (!message) return fail(message.error());
    EngineError error{std::move(*message)};
    if (object.contains("session_id")) {
        auto session_id = string_field(object, "session_id");
        if (!session_id) return fail(session_id.error());
        error.session_id = std::move(*session_id);
    }
    auto run = optional_sequence_field(object, "run");
    if (!run) return fail(run.error());
    error.run = run->value_or(0);
    auto chunk_seq = optional_sequence_field(object, "chunk_seq");
    if (!chunk_seq) return fail(chunk_seq.error());
    error.chunk_seq = *chunk_seq;
    return error;
}

}  // namespace

std::string to_wire(const SidecarCommand& command) {
    // The ordered JSON type keeps insertion order, where the plain one would sort the keys and
    // `cmd` would not stay first by rule. A `Finalize` for session "a", run 3 gives
    // {"cmd":"finalize","session_id":"a","run":3}.
    nlohmann::ordered_json object = std::visit(
        Overloaded{
            [](const Ping&) { return nlohmann::ordered_json{{"cmd", "ping"}}; },
            [](const TranscribeChunk& chunk) {
                return nlohmann::ordered_json{{"cmd", "transcribe_chunk"},
                                              {"session_id", chunk.session_id},
                                              {"pcm_b64", chunk.pcm_b64},
                                              {"source_sample_rate", chunk.source_sample_rate},
                                              {"chunk_seq", chunk.chunk_seq},
                                              {"run", chunk.run}};
            },
            [](const Finalize& finalize) {
                return nlohmann::ordered_json{{"cmd", "finalize"},
                                              {"session_id", finalize.session_id},
                                              {"run", finalize.run}};
            },
            [](const Close& close) {
                return nlohmann::ordered_json{{"cmd", "close"}, {"session_id", close.session_id}, {"run", close.run}};
            },
        },
        command);
    // Line feeds inside strings are escaped by the dump, so the result is a single line, which the
    // framing in `send` relies on. The dump throws on a string that is not valid UTF-8.
    return object.dump();
}

Result<SidecarEvent> parse_event(std::string_view line) {
    std::optional<std::string> duplicate;
    std::set<std::string> seen;
    // Duplicates must be caught during parsing, because the finished object holds each key once.
    // Only depth 1 is watched, so a key repeated inside a nested value passes. The first duplicate
    // found is the one reported.
    const bounded_json::KeyWatcher check_keys = [&](std::size_t depth, const std::string& key) {
        if (depth == 1 && !duplicate && !seen.insert(key).second) duplicate = key;
    };
    auto parsed = bounded_json::parse(line, {}, check_keys);
    if (!parsed) return fail(std::move(parsed.error()));
    nlohmann::json object = std::move(*parsed);
    if (!object.is_object()) return fail("invalid type: expected a JSON object");
    // Checked before any field is read: {"type":"final","type":"pong"} fails with "duplicate field
    // `type`" instead of being taken as either event.
    if (duplicate) {
        return fail(is_known_key(*duplicate) ? fmt::format("duplicate field `{}`", *duplicate)
                                             : std::string("duplicate field"));
    }
    auto tag = string_field(object, "type");
    if (!tag) return fail(tag.error());

    if (*tag == "pong") return Pong{};
    if (*tag == "partial") {
        auto shared = text_event(object);
        if (!shared) return fail(shared.error());
        // Unlike `run` and `committed`, the chunk number is required here: a partial without it is
        // refused.
        auto chunk_seq = sequence_field(object, "chunk_seq");
        if (!chunk_seq) return fail(chunk_seq.error());
        auto committed = optional_sequence_field(object, "committed");
        if (!committed) return fail(committed.error());
        return Partial{std::move(shared->session_id), std::move(shared->text), shared->confidence,
                       *chunk_seq, shared->run, *committed};
    }
    if (*tag == "final") {
        auto final_text = text_event(object);
        if (!final_text) return fail(final_text.error());
        return std::move(*final_text);
    }
    if (*tag == "error") {
        auto error = error_event(object);
        if (!error) return fail(error.error());
        return std::move(*error);
    }
    // The unknown tag is not repeated in the message, since it is text from the line.
    return fail("unknown variant, expected one of `pong`, `partial`, `final`, `error`");
}

std::string describe(const SidecarEvent& event) {
    return std::visit(
        Overloaded{
            [](const Pong&) { return std::string("Pong"); },
            [](const Partial& partial) {
                // The text appears only as its length, counted in bytes, so an accented letter
                // counts for more than one.
                return fmt::format(
                    "Partial {{ session_id: {}, run: {}, text_len: {}, confidence: {}, chunk_seq: {} }}",
                    partial.session_id, partial.run, partial.text.size(), partial.confidence, partial.chunk_seq);
            },
            [](const Final& final) {
                return fmt::format("Final {{ session_id: {}, run: {}, text_len: {}, confidence: {} }}",
                                   final.session_id, final.run, final.text.size(), final.confidence);
            },
            [](const EngineError& error) {
                // Without a session the run is left out as well. The message is written in full in
                // both forms, so whatever the engine puts there reaches the log.
                if (!error.session_id) return fmt::format("Error {{ message: \"{}\" }}", error.message);
                return fmt::format("Error {{ session_id: {}, run: {}, message: \"{}\" }}", *error.session_id,
                                   error.run, error.message);
            },
        },
        event);
}

Result<std::shared_ptr<Sidecar>> Sidecar::spawn(const std::string& program,
                                                const std::string& script, Options options) {
    // A write to an engine that has gone must come back as an error, not
    // end the whole application.
    varnel::spawn::ignore_sigpipe();

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        return fail(Error(system_error_text(errno)).context(std::string(platform::words::engine_spawn_failed)));
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Saved at once, because the `close` calls below may overwrite `errno`.
        const int code = errno;
        close(in_pipe[0]);
        close(in_pipe[1]);
        return fail(Error(system_error_text(code)).context(std::string(platform::words::engine_spawn_failed)));
    }
    auto close_all = [&] {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
            if (fd >= 0) close(fd);
        }
    };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on stdin and stdout lose the close-on-exec flag, while the original pipe ends
    // keep it and vanish at the exec. If the child kept the write end of its own stdin, it would
    // never see end of file there.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    spawn::init_with_default_signals(attributes);

    std::string program_arg = program;
    std::string script_arg = script;
    char* argv[] = {program_arg.data(), script_arg.data(), nullptr};
    pid_t child = -1;
    // Run through the descriptor's own name: the file it was opened on even
    // if the path was changed since (the descriptor stays open in the child
    // until the exec, which opens it).
    const std::string executed =
        options.program_fd >= 0 ? fmt::format("/proc/self/fd/{}", options.program_fd) : program;
    const int spawned = posix_spawn(&child, executed.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // `posix_spawn` returns the error code itself, so the text comes from `spawned` and not from
    // `errno`.
    if (spawned != 0) {
        close_all();
        return fail(Error(system_error_text(spawned)).context(std::string(platform::words::engine_spawn_failed)));
    }
    // The child has its own copies by now. Keeping these open here would hide its end: reads of
    // its output would not reach end of file, and writes to its stdin would not fail with a broken
    // pipe.
    close(in_pipe[0]);
    close(out_pipe[1]);
    // Our end only: a full pipe must not block a send past its time limit.
    fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);

    const int wake = eventfd(0, EFD_CLOEXEC);
    // The child is already running at this point, so a failure must kill and reap it as well as
    // close our two pipe ends.
    if (wake < 0) {
        const int code = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(in_pipe[1]);
        close(out_pipe[0]);
        return fail(Error(system_error_text(code)).context(std::string(platform::words::engine_spawn_failed)));
    }
    // The constructor is private, which rules out `make_shared`. From here the object owns the
    // child and the descriptors.
    std::shared_ptr<Sidecar> sidecar(new Sidecar(child, in_pipe[1], out_pipe[0], wake, options));
    logging::info(log_target, "sidecar démarré (pid {})", child);
    return sidecar;
}

Sidecar::Sidecar(pid_t child, int stdin_fd, int stdout_fd, int wake_fd, Options options)
    : child(child), options(options), stdin_fd(stdin_fd), wake_fd(wake_fd) {
    // Started in the constructor's body, once the mutex, queue and wake descriptor that the thread
    // uses exist. The thread takes over `stdout_fd` and closes it when its loop ends.
    reader = start_named_thread("sidecar-reader", [this, stdout_fd] { read_loop(stdout_fd); });
}

Sidecar::~Sidecar() {
    // The kill comes first, since the `waitpid` below blocks until the child has ended.
    kill(child, SIGKILL);
    {
        std::lock_guard lock(stdin_mutex);
        close(stdin_fd);
        stdin_fd = -1;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Makes the wake descriptor readable, which ends the reader's unlimited `poll`. The descriptor
    // is closed only after the join, because the thread still watches it until then.
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    if (reader.joinable()) reader.join();
    close(wake_fd);
}

void Sidecar::read_loop(int stdout_fd) {
    std::array<char, read_buffer_size> buffer{};
    std::string line;
    auto handle_line = [&](std::string_view text) {
        // Accepts lines ending in CR LF; a line left empty is ignored without a log entry.
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (text.empty()) return;
        if (!text::is_valid_utf8(text)) {
            logging::error(log_target, "read sidecar stdout: ligne non UTF-8 ignorée ({} octets)",
                           text.size());
            return;
        }
        auto event = parse_event(text);
        if (!event) {
            // Logs only the outermost error and the length, never the line. A line that cannot be
            // parsed queues no event, so a consumer waiting for its answer sees only its timeout.
            logging::warn(log_target, "parse sidecar line: {} | length={}",
                          event.error().outermost(), text.size());
            return;
        }
        deliver(std::move(*event));
    };
    // The waiting request learns at once why no answer comes.
    bool skipping = false;
    auto refuse_line = [&] {
        logging::error(log_target, "read sidecar stdout: ligne de plus de {} octets ignorée", max_line_bytes);
        // This error names no session, run or chunk, since the line was never parsed.
        deliver(EngineError{std::string(line_too_long)});
    };

    while (true) {
        std::array<pollfd, 2> watched{pollfd{stdout_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            logging::error(log_target, "read sidecar stdout: {}", system_error_text(errno));
            break;
        }
        // Looked at before the output, so a shutdown does not wait for pending lines to be read;
        // they are dropped.
        if (watched[1].revents != 0) break;
        const ssize_t count = read(stdout_fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            logging::error(log_target, "read sidecar stdout: {}", system_error_text(errno));
            break;
        }
        // End of file: every holder of the pipe's write end has closed it.
        if (count == 0) break;
        std::string_view received(buffer.data(), static_cast<std::size_t>(count));
        // The rest of a line already refused is skipped up to its end.
        if (skipping) {
            const auto end = received.find('\n');
            if (end == std::string_view::npos) continue;
            skipping = false;
            received.remove_prefix(end + 1);
        }
        line.append(received);
        std::size_t start = 0;
        for (std::size_t end; (end = line.find('\n', start)) != std::string::npos; start = end + 1) {
            // Catches a long line whose end came with the last read. With 4194304 bytes held,
            // exactly the limit, a read bringing 10 more and a line feed makes 4194314: refused
            // here, with no skipping needed as its end is known.
            if (end - start > max_line_bytes) {
                refuse_line();
                continue;
            }
            handle_line(std::string_view(line).substr(start, end - start));
        }
        line.erase(0, start);
        // What remains is a line without its end. Once over the limit it is refused a single time,
        // its memory given back, and `skipping` discards the rest until the next line feed.
        if (line.size() > max_line_bytes) {
            refuse_line();
            line.clear();
            line.shrink_to_fit();
            skipping = true;
        }
    }
    // A last line without its line feed is an unfinished write: dropped.
    close(stdout_fd);
    std::lock_guard lock(events_mutex);
    // Set under the mutex so that a waiting `receive` cannot miss it between its check and its
    // sleep.
    reader_ended = true;
    events_changed.notify_all();
}

void Sidecar::deliver(SidecarEvent event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
    events_changed.notify_all();
}

Sidecar::Received Sidecar::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(events_mutex);
    events_changed.wait_for(lock, timeout, [&] { return !events.empty() || reader_ended; });
    // Queued events come before the end of the reader: `disconnected` is reported only once the
    // queue is empty, so the last answers of an ended engine are still handed out. An empty result
    // with `disconnected` false means the timeout passed.
    if (!events.empty()) {
        Received received{std::move(events.front()), false};
        events.pop_front();
        return received;
    }
    return Received{std::nullopt, reader_ended};
}

std::size_t Sidecar::discard_pending() {
    std::lock_guard lock(events_mutex);
    const std::size_t count = events.size();
    events.clear();
    return count;
}

bool Sidecar::exited() const {
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be reaped by the destructor. With WNOHANG a running child
    // also returns 0 but leaves `si_pid` at the zero set above. A failed call counts as ended.
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return true;
    }
    return info.si_pid != 0;
}

Result<void> Sidecar::write_all(std::string_view bytes, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // The write is tried before the deadline is looked at, so even a late call succeeds when
        // the pipe has room. A pipe may take part of a line: `written` keeps the position for the
        // next round.
        const ssize_t count = write(stdin_fd, bytes.data() + written, bytes.size() - written);
        if (count >= 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            unfinished.clear();
            return fail(fmt::format("write sidecar stdin: {}", system_error_text(errno)));
        }
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd writable{stdin_fd, POLLOUT, 0};
        if (left.count() <= 0 || poll(&writable, 1, static_cast<int>(left.count())) == 0) {
            // Half a line must be completed later, or the engine would read
            // it glued to the next one; a line not begun is simply not sent.
            if (written > 0) unfinished.assign(bytes.substr(written));
            return fail("write sidecar stdin: le moteur ne lit plus ses commandes (délai dépassé)");
        }
    }
    return {};
}

Result<void> Sidecar::send(const SidecarCommand& command,
                           std::optional<Clock::time_point> deadline) {
    std::string line = to_wire(command);
    line.push_back('\n');
    std::lock_guard lock(stdin_mutex);
    if (stdin_fd < 0) return fail("write sidecar stdin: moteur arrêté");
    // Counted from when the mutex is held, so waiting for another sender does not use it up. With
    // the default 15 s, a deadline 2 s away gives 2 s and one 60 s away still gives 15 s.
    auto limit = Clock::now() + options.write_timeout;
    if (deadline && *deadline < limit) limit = *deadline;
    if (!unfinished.empty()) {
        const std::string previous = std::move(unfinished);
        unfinished.clear();
        if (auto done = write_all(previous, limit); !done) return done;
    }
    return write_all(line, limit);
}

}  // namespace varnel::stt
