#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "util/error.hpp"

// The speech-recognition engine as a child process speaking JSON lines: one
// command per line on its stdin, one event per line on its stdout. Its stderr
// is ours (its diagnostics land in the application's stderr).
//
// Every answer names the session (the consultation) and the run it answers:
// a run is one attempt at a session's audio, and a new run number makes the
// engine start that session afresh. Its owner, the transcription scheduler,
// routes answers by both, so a late answer to an abandoned run is known as such.
//
// Threading: `send` is safe from any thread (whole lines are written under
// one mutex); `receive` and `discard_pending` are meant for one consumer (the
// scheduler's router); the reader thread is private. Releasing the last
// reference kills the engine.
namespace varnel::stt {

// Longest engine line kept. The longest real one, the final text of a
// two-hour consultation, is a few hundred kilobytes; an engine gone wrong
// could otherwise fill the memory with one endless line.
inline constexpr std::size_t max_engine_line_bytes = 4u << 20;

// Commands written to the engine, tagged by `cmd`.
struct Ping {};
struct TranscribeChunk {
    std::string session_id;
    std::string pcm_b64;
    std::uint32_t source_sample_rate = 0;
    std::uint64_t chunk_seq = 0;
    std::uint64_t run = 0;
};
struct Finalize {
    std::string session_id;
    std::uint64_t run = 0;
};
// Forgets a run given up (a stop, a retranscription, an error); no answer.
struct Close {
    std::string session_id;
    std::uint64_t run = 0;
};
using SidecarCommand = std::variant<Ping, TranscribeChunk, Finalize, Close>;

// Events read from the engine, tagged by `type`.
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Partial {
    std::string session_id;
    std::string text;
    float confidence = 0;
    std::uint64_t chunk_seq = 0;
    std::uint64_t run = 0;
    // Samples of the run, from its first, whose text is final (the engine
    // holds the speech after its last pause); absent from older engines.
    std::optional<std::uint64_t> committed;
    friend bool operator==(const Partial&, const Partial&) = default;
};
struct Final {
    std::string session_id;
    std::string text;
    float confidence = 0;
    std::uint64_t run = 0;
    friend bool operator==(const Final&, const Final&) = default;
};
struct EngineError {
    std::string message;
    // What the error answers, when the engine could read it from the command.
    std::optional<std::string> session_id;
    std::uint64_t run = 0;
    std::optional<std::uint64_t> chunk_seq;
    friend bool operator==(const EngineError&, const EngineError&) = default;
};
using SidecarEvent = std::variant<Pong, Partial, Final, EngineError>;

// The command as one line of compact JSON, without the line feed: `cmd`
// first, then the fields in declaration order.
[[nodiscard]] std::string to_wire(const SidecarCommand& command);

// One line of engine output (without its line end). The tag may stand
// anywhere, unknown keys are ignored, a key given twice or a missing field is
// an error. Error messages never quote the line: it may hold patient speech.
[[nodiscard]] Result<SidecarEvent> parse_event(std::string_view line);

// A debug form for the log that leaves out recognised text (patient speech):
// `Final { session_id: …, text_len: 12, confidence: 0.91 }`.
[[nodiscard]] std::string describe(const SidecarEvent& event);

class Sidecar {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // Longest a single `send` may wait for the engine to read its stdin.
        std::chrono::milliseconds write_timeout{15'000};
        // When set, the file open on this descriptor is run (the one that
        // was checked), whatever `program` names by then; `program` is only
        // its name in the engine's argv[0]. An executable file, not a script.
        int program_fd = -1;
    };

    // Starts `program` with the single argument `script` (environment and
    // working directory inherited). Error: "spawn sidecar" over the system's reason.
    [[nodiscard]] static Result<std::shared_ptr<Sidecar>> spawn(const std::string& program,
                                                                const std::string& script,
                                                                Options options);
    [[nodiscard]] static Result<std::shared_ptr<Sidecar>> spawn(const std::string& program,
                                                                const std::string& script) {
        return spawn(program, script, Options{});
    }

    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;
    // Kills the engine, reaps it and stops the reader; errors are ignored.
    ~Sidecar();

    // Writes the command as one line. Fails with the system error (broken
    // pipe once the engine is gone) or when the engine has not read its
    // input within the write time limit; an unfinished line is completed
    // before the next command, so the engine never sees two lines mixed.
    // `deadline` can only shorten the time limit.
    [[nodiscard]] Result<void> send(const SidecarCommand& command,
                                    std::optional<Clock::time_point> deadline = std::nullopt);

    struct Received {
        std::optional<SidecarEvent> event;
        // The reader has ended (the engine closed its output or exited):
        // every later receive returns at once.
        bool disconnected = false;
    };
    // The next event, waiting at most `timeout`.
    [[nodiscard]] Received receive(std::chrono::milliseconds timeout);

    // Drops every event already received.
    std::size_t discard_pending();

    // True once the engine process has ended (it is not reaped here, so its
    // pid cannot be reused before this object is released).
    [[nodiscard]] bool exited() const;

    [[nodiscard]] pid_t pid() const { return child; }

private:
    Sidecar(pid_t child, int stdin_fd, int stdout_fd, int wake_fd, Options options);
    void read_loop(int stdout_fd);
    void deliver(SidecarEvent event);
    [[nodiscard]] Result<void> write_all(std::string_view bytes, Clock::time_point deadline);

    pid_t child;
    Options options;

    std::mutex stdin_mutex;
    int stdin_fd;
    // Bytes of a line that could not be written in time, sent before the next line.
    std::string unfinished;

    std::mutex events_mutex;
    std::condition_variable events_changed;
    std::deque<SidecarEvent> events;
    bool reader_ended = false;

    // Written once by the destructor so the reader stops even if a
    // grandchild keeps the engine's stdout open.
    int wake_fd;
    std::thread reader;
};

}  // namespace varnel::stt
