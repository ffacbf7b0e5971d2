/*
 * Checks an installed speech engine by running it as a child process on a known recording and
 * measuring how many of the expected words come back. `read_wav` yields the mono float samples
 * that `run` takes in its options. `run` starts an `EngineChild`, sends the samples as base64
 * chunks in text lines on the child's standard input, and waits for the matching event after each
 * line. `send` and `next` share one buffer of received output and both watch the stop token and
 * the deadline. `finish` must come before the engine's error output is read for the details, and
 * `word_share` then gives the score.
 */
#include "stt/install/self_test.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "stt/sidecar.hpp"
#include "util/base64.hpp"
#include "util/logging.hpp"
#include "util/spawn_signals.hpp"
#include "util/text.hpp"

namespace varnel::stt::install::self_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Chunks as a recording cuts them.
constexpr double chunk_seconds = 3.0;
// Engine output kept for the details.
constexpr std::size_t max_stderr_bytes = 64 * 1024;
// How long `finish` lets the engine close its output by itself before its process group is ended.
constexpr auto exit_wait = std::chrono::seconds(5);
// Longest single wait in `poll`, hence about how late a stop request or the deadline can be
// noticed.
constexpr auto poll_step = std::chrono::milliseconds(50);

// Needs four bytes from `at` on; the callers check that. The casts matter where `char` is signed:
// a byte such as 0x80 would otherwise widen to a negative number and set the upper bits.
std::uint32_t le32(const std::string& data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

// Low byte first: 0x34 0x12 gives 0x1234. Needs two bytes from `at` on.
std::uint16_t le16(const std::string& data, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) |
                                      static_cast<unsigned char>(data[at + 1]) << 8);
}

// Lower-case ASCII words, French accents folded, everything else a separator.
std::vector<std::string> words_of(std::string_view text) {
    static const std::pair<std::string_view, char> folds[] = {
        {"à", 'a'}, {"â", 'a'}, {"ä", 'a'}, {"À", 'a'}, {"Â", 'a'}, {"ç", 'c'}, {"Ç", 'c'},
        {"é", 'e'}, {"è", 'e'}, {"ê", 'e'}, {"ë", 'e'}, {"É", 'e'}, {"È", 'e'}, {"Ê", 'e'},
        {"î", 'i'}, {"ï", 'i'}, {"Î", 'i'}, {"ô", 'o'}, {"ö", 'o'}, {"Ô", 'o'}, {"ù", 'u'},
        {"û", 'u'}, {"ü", 'u'}, {"Ù", 'u'}, {"Û", 'u'}, {"ÿ", 'y'},
    };
    // Example: "L'été, déjà" gives "l", "ete" and "deja". The apostrophe, comma and space end a
    // word, and the accents are folded so that a difference in accents alone does not cost a
    // match.
    std::vector<std::string> words;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is emptied explicitly before the
        // next word.
        current.clear();
    };
    for (std::size_t at = 0; at < text.size();) {
        // `std::isalnum` and `std::tolower` are undefined for negative values, which a plain
        // `char` may hold.
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (std::isalnum(byte) != 0) {
                current += static_cast<char>(std::tolower(byte));
            } else {
                flush();
            }
            ++at;
            continue;
        }
        bool folded = false;
        for (const auto& [from, to] : folds) {
            // `substr` stops at the end of the text, so a character cut short there simply does
            // not match.
            if (text.substr(at, from.size()) == from) {
                current += to;
                at += from.size();
                folded = true;
                break;
            }
        }
        if (folded) continue;
        // Two letters replace one, which the table above cannot express: "cœur" becomes "coeur".
        // Both ligatures take two bytes in UTF-8.
        if (text.substr(at, 2) == "œ" || text.substr(at, 2) == "Œ") {
            current += "oe";
            at += 2;
            continue;
        }
        // Another non-ASCII character: part of the word, as it is.
        current += text[at];
        // One byte at a time is enough: the following bytes of the character are also 0x80 or
        // above and come back through here.
        ++at;
    }
    // The last word may have no separator after it.
    flush();
    return words;
}

// The engine as a child with our pipes on its three standard streams.
class EngineChild {
public:
    EngineChild() = default;
    // The object owns a process and its pipe ends; a copy would end and close them a second time.
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;
    // Covers the early returns of `run`; after an explicit `finish` it does nothing.
    ~EngineChild() { finish(); }

    Result<void> start(const Options& options) {
        int in[2];
        int out[2];
        int err[2];
        // In each pair, index 0 is read from and index 1 is written to. O_CLOEXEC keeps our ends
        // out of the started program: an engine holding the write end of its own input would never
        // see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0) return fail(Error(std::strerror(errno)));
        stdin_fd = in[1];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            return fail(Error(std::strerror(errno)));
        }
        stdout_fd = out[0];
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(out[1]);
            return fail(Error(std::strerror(errno)));
        }
        stderr_fd = err[0];
        auto started = install_process::spawn_in_group(options.python, {options.script.string()},
                                                       options.working_dir, options.env, in[0],
                                                       out[1], err[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // Our copies of the child's ends are closed by now, whether the spawn worked or not. If
        // the write ends stayed open here, reading the engine's output would never report its end.
        if (!started) return fail(std::move(started.error()));
        pid = *started;
        ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);
        // Only the input pipe is non-blocking: a full pipe then makes `write` return EAGAIN, and
        // `send` can go on draining the output. The other two are read only after `poll` has
        // reported them.
        return {};
    }

    // Writes one whole line; false when the engine is gone or time ran out.
    bool send(const std::string& line, const Options& options) {
        const std::string data = line + "\n";
        std::size_t offset = 0;
        while (offset < data.size()) {
            if (halted(options)) return false;
            // A chunk rarely goes in one write: three seconds at 16000 Hz are 48000 samples,
            // 192000 bytes, 256000 base64 characters, more than a default Linux pipe holds.
            // `offset` keeps the place.
            const ssize_t put = ::write(stdin_fd, data.data() + offset, data.size() - offset);
            if (put > 0) {
                offset += static_cast<std::size_t>(put);
                continue;
            }
            // Seen as an error only because `run` ignores SIGPIPE; by default the signal would end
            // this whole process.
            if (put < 0 && errno == EPIPE) {
                problem = "le moteur s'est arrêté";
                return false;
            }
            // A full pipe and an interrupted call are not failures: both go on to the wait below
            // and then try again.
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                problem =
                    fmt::format("écriture vers le moteur impossible : {}", std::strerror(errno));
                return false;
            }
            // Without reading here, an engine blocked on a full output pipe would stop reading its
            // input, and both sides would wait for each other.
            pollfd watched[3] = {
                {stdin_fd, POLLOUT, 0}, {stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
            // Keep draining the engine's output while its input is full.
            if (::poll(watched, 3, static_cast<int>(poll_step.count())) > 0) {
                // Any event counts, not just POLLIN: a hang-up is reported separately, and reading
                // is what turns it into `stdout_closed`.
                if (watched[1].revents != 0) read_stdout();
                if (watched[2].revents != 0) read_stderr();
            }
        }
        return true;
    }

    // The next event; nothing at end of output, time-out or stop.
    std::optional<SidecarEvent> next(const Options& options) {
        while (true) {
            // Buffered lines come first, since one read may bring several and the engine may have
            // answered just before closing its output. They are still delivered after the
            // deadline.
            if (auto event = take_line()) return event;
            if (stdout_closed) {
                // Keeps a more precise message set earlier.
                if (problem.empty()) problem = "le moteur s'est arrêté";
                return std::nullopt;
            }
            if (halted(options)) return std::nullopt;
            pollfd watched[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
            if (::poll(watched, 2, static_cast<int>(poll_step.count())) > 0) {
                if (watched[0].revents != 0) read_stdout();
                if (watched[1].revents != 0) read_stderr();
            }
        }
    }

    // Closes its input, lets it end for a moment, then ends its group.
    void finish() {
        if (pid < 0) return;
        if (stdin_fd >= 0) {
            ::close(stdin_fd);
            // The end of its input is what tells the engine that no more work will come.
            stdin_fd = -1;
        }
        const auto until = Clock::now() + exit_wait;
        // Reads on so that the engine cannot block on a full pipe while ending, and so that its
        // last error output is kept. This wait looks at neither the stop token nor the deadline,
        // so it can add up to `exit_wait` after either.
        while (!stdout_closed && Clock::now() < until) {
            pollfd watched[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
            if (::poll(watched, 2, static_cast<int>(poll_step.count())) > 0) {
                if (watched[0].revents != 0) read_stdout();
                if (watched[1].revents != 0) read_stderr();
            }
        }
        install_process::end_group(pid, std::chrono::milliseconds(500));
        // Marks the child as ended, which makes a second call return at once.
        pid = -1;
        for (int* fd : {&stdout_fd, &stderr_fd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // Message for the details, in French. Stays empty after a stop or a time-out, where `run` puts
    // its own words.
    std::string problem;
    // This flag and `late` are set by `halted`; `run` derives the kind of failure from them.
    bool stopped = false;
    bool late = false;
    std::string stderr_text;

private:
    bool halted(const Options& options) {
        // Tested before the deadline, so a stop wins when both apply.
        if (options.stop.stop_requested()) {
            stopped = true;
            return true;
        }
        if (Clock::now() >= options.deadline) {
            late = true;
            return true;
        }
        return false;
    }

    void read_stdout() {
        char buffer[65536];
        const ssize_t got = ::read(stdout_fd, buffer, sizeof buffer);
        if (got > 0) {
            std::string_view received(buffer, static_cast<std::size_t>(got));
            // The rest of a line already refused is skipped up to its end.
            if (skipping) {
                const auto end = received.find('\n');
                // Still inside the refused line: the whole block is dropped.
                if (end == std::string_view::npos) return;
                skipping = false;
                received.remove_prefix(end + 1);
            }
            pending.append(received);
            // An endless line would fill the memory: what has no end within
            // the limit is dropped, as the running engine's reader does.
            const auto last_end = pending.rfind('\n');
            // Bytes after the last line end. With "ab\ncde" pending, the size is 6 and the last
            // end is at 2, which leaves 3.
            const std::size_t unfinished = last_end == std::string::npos ? pending.size() : pending.size() - last_end - 1;
            if (unfinished > max_engine_line_bytes) {
                logging::warn(log_target, "ligne du moteur de plus de {} octets ignorée", max_engine_line_bytes);
                // Only the unfinished tail goes; complete lines before it stay for `take_line`.
                pending.erase(last_end == std::string::npos ? 0 : last_end + 1);
                skipping = true;
            }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            // An interrupted read is simply tried again later; any other error counts as the end
            // of output, so that `next` cannot wait on it for ever.
            stdout_closed = true;
        }
    }

    void read_stderr() {
        char buffer[8192];
        const ssize_t got = ::read(stderr_fd, buffer, sizeof buffer);
        if (got > 0) {
            stderr_text.append(buffer, static_cast<std::size_t>(got));
            if (stderr_text.size() > max_stderr_bytes) {
                // Keeps the end, where the cause of a failure usually stands: 66000 bytes lose
                // their first 464. The cut may fall inside a UTF-8 character, which is why `run`
                // repairs the text before showing it.
                stderr_text.erase(0, stderr_text.size() - max_stderr_bytes);
            }
        } else if (got == 0) {
            // Nothing more will come; stop polling it.
            ::close(stderr_fd);
            stderr_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    }

    std::optional<SidecarEvent> take_line() {
        while (true) {
            const auto end = pending.find('\n');
            // What has no line end yet stays in `pending` for the next read; a last line without
            // one is never parsed.
            if (end == std::string::npos) return std::nullopt;
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (text::trim(line).empty()) continue;
            auto event = parse_event(line);
            if (event) return std::move(*event);
            // A stray line that is no event, such as a library's message, is logged and passed
            // over instead of failing the test.
            logging::warn(log_target, "ligne du moteur ignorée : {}", event.error().outermost());
        }
    }

    int pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool stdout_closed = false;
    // True while the rest of an overlong line is being thrown away.
    bool skipping = false;
    std::string pending;
};

// Samples as 32-bit floats, low byte first whatever the machine's order: 1.0, bits 0x3F800000,
// becomes 00 00 80 3F. The caller keeps `from + count` within the samples.
std::string chunk_b64(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    std::string bytes(count * 4, '\0');
    for (std::size_t index = 0; index < count; ++index) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &samples[from + index], 4);
        for (int shift = 0; shift < 4; ++shift)
            bytes[index * 4 + static_cast<std::size_t>(shift)] =
                static_cast<char>((bits >> (8 * shift)) & 0xff);
    }
    return base64::encode(bytes);
}

}  // namespace

Result<Audio> read_wav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("échantillon de test introuvable : {}", path.string()));
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The size field at bytes 4 to 7 is not looked at; the file's real length sets the bounds.
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
        return fail(fmt::format("échantillon de test illisible (pas un WAV) : {}", path.string()));
    }
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t rate = 0;
    std::size_t at = 12;
    // Walks the chunks, each with a four-byte name and a four-byte size before its body. Unknown
    // ones are skipped; running out of chunks leads to the error at the end.
    while (at + 8 <= data.size()) {
        const std::string id = data.substr(at, 4);
        std::size_t size = le32(data, at + 4);
        const std::size_t body = at + 8;
        // espeak-ng writes 0x7ffffffff-style sizes when it streams: take what is there.
        if (size > data.size() - body) size = data.size() - body;
        // The size is already cut to what the file holds, so 16 here also guarantees that the
        // reads up to `body + 15` stay inside.
        if (id == "fmt " && size >= 16) {
            format = le16(data, body);
            channels = le16(data, body + 2);
            rate = le32(data, body + 4);
            bits = le16(data, body + 14);
        } else if (id == "data") {
            // The format must come before the samples. This also rules out a zero frame size in
            // the division below.
            if (channels == 0 || rate == 0) break;
            Audio audio;
            audio.sample_rate = rate;
            const bool pcm16 = format == 1 && bits == 16;
            const bool float32 = format == 3 && bits == 32;
            if (!pcm16 && !float32) break;
            const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
            // An incomplete last frame is dropped: 10 bytes of 16-bit stereo, at 4 bytes a frame,
            // give 2 frames.
            const std::size_t frames = size / frame;
            audio.samples.reserve(frames);
            for (std::size_t index = 0; index < frames; ++index) {
                float sum = 0;
                for (std::size_t channel = 0; channel < channels; ++channel) {
                    const std::size_t offset = body + index * frame + channel * (bits / 8);
                    if (pcm16) {
                        // Going through `int16_t` restores the sign; dividing by 32768 maps -32768
                        // to -1.0 and 32767 to just under 1.0.
                        sum += static_cast<float>(static_cast<std::int16_t>(le16(data, offset))) /
                               32768.0F;
                    } else {
                        const std::uint32_t raw = le32(data, offset);
                        float value = 0;
                        std::memcpy(&value, &raw, 4);
                        sum += value;
                    }
                }
                // The mean of the channels gives mono and keeps the original range.
                audio.samples.push_back(sum / static_cast<float>(channels));
            }
            return audio;
        }
        // Chunks start at even offsets: a 5-byte body at 20 is followed by a padding byte, and the
        // next chunk starts at 26.
        at = body + size + (size & 1);
    }
    return fail(fmt::format("échantillon de test illisible (format non pris en charge) : {}",
                            path.string()));
}

// Share of the distinct expected words found anywhere in the heard text; order and repetition do
// not count. Expecting "le chat dort" and hearing "chat" gives 0.5, since "le" is too short to be
// wanted.
double word_share(std::string_view expected, std::string_view heard) {
    std::set<std::string> wanted;
    for (auto& word : words_of(expected)) {
        if (word.size() >= 3) wanted.insert(std::move(word));
    }
    // Nothing to look for counts as a full match and avoids dividing zero by zero.
    if (wanted.empty()) return 1.0;
    const auto heard_words = words_of(heard);
    const std::set<std::string> got(heard_words.begin(), heard_words.end());
    std::size_t found = 0;
    for (const auto& word : wanted) found += got.contains(word) ? 1 : 0;
    return static_cast<double>(found) / static_cast<double>(wanted.size());
}

Result<Outcome> run(const Options& options) {
    varnel::spawn::ignore_sigpipe();
    // A zero rate would make `chunk` zero, and the loop in `transcribe` would never advance.
    if (options.audio.sample_rate == 0 || options.audio.samples.empty()) {
        return fail("échantillon de test vide");
    }
    EngineChild engine;
    if (auto started = engine.start(options); !started) {
        return fail(std::move(started.error()).context("démarrage du moteur pour l'auto-test"));
    }
    Outcome outcome;
    const auto& samples = options.audio.samples;
    const std::size_t chunk = static_cast<std::size_t>(chunk_seconds * options.audio.sample_rate);

    // Feeds one session chunk by chunk, each answered before the next goes;
    // the final text, or nothing when the engine failed.
    const auto transcribe = [&](const std::string& session,
                                std::size_t length) -> std::optional<std::string> {
        std::uint64_t seq = 0;
        // Seven seconds at 16000 Hz, 112000 samples, go out as 48000, 48000 and 16000 with `seq`
        // 0, 1 and 2.
        for (std::size_t from = 0; from < length; from += chunk, ++seq) {
            const std::size_t count = std::min(chunk, length - from);
            const std::string line = to_wire(TranscribeChunk{
                session, chunk_b64(samples, from, count), options.audio.sample_rate, seq});
            if (!engine.send(line, options)) return std::nullopt;
            while (true) {
                auto event = engine.next(options);
                if (!event) return std::nullopt;
                if (auto* error = std::get_if<EngineError>(&*event)) {
                    engine.problem =
                        fmt::format("le moteur a répondu une erreur : {}", error->message);
                    return std::nullopt;
                }
                // Only the answer to this very chunk lets the next one go; other events are read
                // and ignored.
                if (auto* partial = std::get_if<Partial>(&*event); partial != nullptr &&
                                                                   partial->session_id == session &&
                                                                   partial->chunk_seq == seq) {
                    break;
                }
            }
        }
        if (!engine.send(to_wire(Finalize{session}), options)) return std::nullopt;
        while (true) {
            auto event = engine.next(options);
            if (!event) return std::nullopt;
            if (auto* error = std::get_if<EngineError>(&*event)) {
                engine.problem = fmt::format("le moteur a répondu une erreur : {}", error->message);
                return std::nullopt;
            }
            if (auto* final = std::get_if<Final>(&*event);
                final != nullptr && final->session_id == session) {
                return final->text;
            }
        }
    };

    // The first recognition also waits for the model to load: it is not timed.
    std::optional<std::string> heard =
        transcribe("selftest-warmup", std::min(chunk, samples.size()));
    // The warm-up used its own session name, so a late event from it cannot be taken for an answer
    // to the timed pass.
    const auto started = Clock::now();
    if (heard) heard = transcribe("selftest", samples.size());
    const auto ended = Clock::now();
    // Before the details are built: the error output is complete only once the engine has been
    // drained and ended.
    engine.finish();

    outcome.figures.audio_seconds =
        static_cast<double>(samples.size()) / static_cast<double>(options.audio.sample_rate);
    if (!heard) {
        // Without a stop or a time-out, the engine itself ended, failed or answered with an error.
        outcome.failure = engine.stopped ? Failure::stopped
                          : engine.late  ? Failure::deadline
                                         : Failure::engine;
        outcome.details = fmt::format(
            "{}\n\n{}", engine.problem.empty() ? "auto-test interrompu" : engine.problem,
            text::to_valid_utf8(engine.stderr_text));
        // A failed recognition is a normal outcome with details; an error result is kept for an
        // empty sample or an engine that could not be started.
        return outcome;
    }
    // Covers the second pass alone, including encoding and the pipe traffic, but neither the
    // model's loading nor the engine's exit.
    outcome.figures.compute_seconds = std::chrono::duration<double>(ended - started).count();
    outcome.heard = *heard;
    const double share = word_share(options.expected_text, *heard);
    outcome.passed = share >= options.min_word_share;
    logging::info(
        log_target,
        "auto-test : {:.0f} % des mots reconnus, {:.2f} s de calcul par seconde de parole",
        share * 100, outcome.figures.seconds_per_second());
    if (!outcome.passed) {
        outcome.details = fmt::format(
            "Texte attendu : {}\nTexte reconnu : {}\nMots retrouvés : {:.0f} %\n\n{}",
            options.expected_text, *heard, share * 100, text::to_valid_utf8(engine.stderr_text));
    }
    return outcome;
}

}  // namespace varnel::stt::install::self_test
