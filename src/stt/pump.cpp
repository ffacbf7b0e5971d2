/*
 * Runs one recording on a single thread: samples move from the capture into `pending`, leave it in
 * chunks for the engine, and then wait in `archive` for an encrypted flush. The pump sends a chunk
 * and waits for its answer, a timeout or a stop before it goes on, so the Pump members are touched
 * by one thread and need no lock. Answers pass from wait_event through handle to accept_partial,
 * which keeps the running transcript in chunk order. After the stop, finish archives the remainder
 * before it asks for the final text, so saving the audio does not hang on the engine.
 */
#include "stt/pump.hpp"

#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "audio/capture.hpp"
#include "audio/flusher.hpp"
#include "storage/repository/transcripts.hpp"
#include "util/base64.hpp"
#include "util/logging.hpp"

namespace varnel::stt::pump {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::stt::pump";
namespace transcripts = storage::repository::transcripts;

constexpr std::string_view engine_gone_message =
    "Sidecar : le moteur de transcription s'est arrêté ; l'audio continue d'être enregistré, "
    "la transcription est interrompue.";
constexpr std::string_view overflow_message =
    "Audio perdu : l'enregistrement a pris du retard et une partie du son n'a pas pu être "
    "conservée.";

// Merges several lambdas into one callable, so that std::visit picks the branch by the type of the
// event. An event type that no branch accepts fails to compile instead of being missed.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

class Pump {
public:
    explicit Pump(Inputs inputs)
        : in(std::move(inputs)), session(in.consultation_id.to_string()) {}

    void run();

private:
    // How a wait ended. Only `event` leaves something in `received`; `timeout` also stands for a
    // quit deadline set through Control.
    enum class Waited { event, timeout, disconnected, stopped };

    void send_chunks();
    void finish();
    void archive_now();
    void check_sources();
    // `cut_on_stop` is true while recording, so that a stop ends the wait for a chunk's answer.
    // finish passes false: the stop flag is already up by then and would end the wait for the
    // final text after one slice.
    [[nodiscard]] Waited wait_event(Clock::time_point deadline, bool cut_on_stop);
    // Handles an event read while recording; true when it was the final text.
    bool handle(const SidecarEvent& event, bool finishing);
    void accept_partial(const Partial& partial);
    // Tells whether an event ends the wait for chunk `sent_seq`. While chunk 7 is awaited, partial
    // 6 is not an answer but 7 or 8 is; an engine error ends the wait whatever it names.
    [[nodiscard]] bool answers(const SidecarEvent& event, std::uint64_t sent_seq) const {
        if (std::holds_alternative<EngineError>(event)) return true;
        const auto* partial = std::get_if<Partial>(&event);
        return partial != nullptr && partial->session_id == session && partial->chunk_seq >= sent_seq;
    }
    void engine_gone();
    void emit_error(std::string_view message) { in.emit("recording:error", std::string(message)); }
    // Control holds time_point::max() until finish_by is called; that becomes nullopt, so sends
    // carry a deadline only when the application is quitting.
    [[nodiscard]] std::optional<Clock::time_point> send_deadline() const {
        const auto deadline = in.control->deadline();
        if (deadline == Clock::time_point::max()) return std::nullopt;
        return deadline;
    }

    // Must stay declared before `session`: members are initialised in declaration order, and
    // `session` reads the consultation id from here, not from the moved-from constructor argument.
    Inputs in;
    const std::string session;
    std::unique_ptr<audio::AudioCapture> capture;
    std::uint32_t sample_rate = 0;
    std::size_t chunk_size = 0;
    std::size_t flush_threshold = 0;
    // Drained samples not sent yet. When send_chunks returns, less than one chunk is left here.
    std::vector<float> pending;
    std::vector<float> archive;
    std::string transcript;
    // `next_seq` numbers the chunks sent, while `expected_seq` is the lowest number whose partial
    // is still wanted. They drift apart when an answer is late or lost.
    std::uint64_t next_seq = 0;
    std::uint64_t expected_seq = 0;
    // After an engine error or a partial ahead of the expected one, the next
    // partial at or above the expected number is taken, so one lost answer
    // does not stop the transcript for the rest of the consultation.
    bool resync = false;
    // Filled by wait_event and reset at the start of the next wait. handle works on a reference to
    // it, so no new wait may begin while an event is being handled.
    std::optional<SidecarEvent> received;
    bool engine_gone_reported = false;
    bool overflow_reported = false;
};

void Pump::run() {
    auto host = in.audio_host();
    // An error from the host factory is put into the same Result type as a failed start, so both
    // end in the one branch below, before anything was sent or archived.
    auto started = host ? audio::AudioCapture::start(std::move(*host))
                        : Result<std::unique_ptr<audio::AudioCapture>>(std::unexpected(host.error()));
    if (!started) {
        const auto& text = started.error().outermost();
        logging::error(log_target, "micro start in pump: {}", text);
        emit_error("Micro indisponible : " + text);
        return;
    }
    capture = std::move(*started);
    sample_rate = capture->sample_rate();
    // At 16,000 Hz a chunk is 48,000 samples and the flush threshold 480,000, so every tenth chunk
    // triggers a flush.
    chunk_size = static_cast<std::size_t>(static_cast<float>(sample_rate) * 3.0F);
    flush_threshold = static_cast<std::size_t>(static_cast<float>(sample_rate) * 30.0F);
    pending.reserve(2 * chunk_size);
    logging::info(log_target, "pump démarré pour {} (sample_rate={} Hz, chunk_size={} samples)",
                  session, sample_rate, chunk_size);

    // Answers still queued from an earlier recording are not for this patient.
    if (const auto stale = in.sidecar->discard_pending(); stale > 0) {
        logging::warn(log_target, "{} événement(s) d'une session précédente ignoré(s)", stale);
    }

    while (!in.stop->load()) {
        std::this_thread::sleep_for(in.timings.pump_tick);
        check_sources();
        // Drained even while paused, and then thrown away, so that sound from the pause does not
        // turn up after resuming. What `pending` held before the pause stays and is joined to the
        // audio that follows.
        auto samples = capture->drain();
        if (!in.paused->load()) {
            pending.insert(pending.end(), samples.begin(), samples.end());
            send_chunks();
        }
        in.control->count_pass();
    }
    finish();
    logging::debug(log_target, "pump terminé pour {}", session);
    // Released only after finish, whose waits still call check_sources and so still use the
    // capture.
    capture.reset();
}

void Pump::check_sources() {
    while (auto error = capture->take_error()) emit_error("Micro indisponible : " + *error);
    if (!overflow_reported && capture->overflowed()) {
        overflow_reported = true;
        logging::error(log_target, "capture ring overflow for {}", session);
        emit_error(overflow_message);
    }
    if (!engine_gone_reported && in.sidecar->exited()) engine_gone();
}

// Reached from the exit check, a failed send and a disconnected wait; the flag lets one message
// through. It only reports: the loop goes on draining and archiving.
void Pump::engine_gone() {
    if (engine_gone_reported) return;
    engine_gone_reported = true;
    logging::error(log_target, "sidecar gone during recording {}", session);
    emit_error(engine_gone_message);
}

// Cuts full chunks off the front of `pending`: with 100,000 samples and chunks of 48,000, two are
// sent and 4,000 stay. The capture is not drained while an answer is awaited, so its ring has to
// hold the audio of that time.
void Pump::send_chunks() {
    while (pending.size() >= chunk_size) {
        std::vector<float> chunk(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(chunk_size));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(chunk_size));
        double sum = 0;
        for (float sample : chunk) sum += std::fabs(sample);
        // Mean absolute amplitude, used for the log line alone; a value near 0 points to silence.
        const double energy = sum / static_cast<double>(std::max<std::size_t>(chunk.size(), 1));
        logging::debug(log_target, "send chunk seq={} samples={} energy={:.4f}", next_seq, chunk.size(),
                       energy);
        if (auto sent = send_chunk(*in.sidecar, session, chunk, sample_rate, next_seq, send_deadline());
            !sent) {
            logging::error(log_target, "send_chunk: {}", sent.error().outermost());
            if (in.sidecar->exited()) engine_gone();
        }
        // The number is used up even when the send failed. The next partial then arrives ahead of
        // `expected_seq`, which accept_partial settles through `resync`.
        ++next_seq;

        archive.insert(archive.end(), chunk.begin(), chunk.end());
        if (archive.size() >= flush_threshold) archive_now();

        // Events that do not answer this chunk (a late final of an earlier
        // consultation, an old partial) are handled and the wait goes on, so
        // the live transcript does not fall one chunk behind for good.
        const std::uint64_t sent_seq = next_seq - 1;
        // Fixed once per chunk, so unrelated events handled in the loop below do not prolong the
        // wait.
        const auto deadline = Clock::now() + in.timings.chunk_answer_timeout;
        while (true) {
            const auto waited = wait_event(deadline, true);
            if (waited == Waited::event) {
                const bool answer = answers(*received, sent_seq);
                handle(*received, false);
                if (answer) break;
                continue;
            }
            if (waited != Waited::stopped) {
                logging::warn(log_target,
                              "recv timeout for seq={}: {}. Sidecar may be stuck (model still loading?)",
                              expected_seq, "recv event timeout");
                if (waited == Waited::disconnected) engine_gone();
            }
            // Leaves the wait for this chunk only. After a stop or a timeout, full chunks still in
            // `pending` are sent and archived by the outer loop.
            break;
        }
    }
}

void Pump::archive_now() {
    if (archive.empty()) return;
    if (auto flushed = audio::flush_encrypted(archive, in.audio_key, in.audio_path); !flushed) {
        logging::error(log_target, "flush audio failed (consultation={}): {}", session,
                       flushed.error().outermost());
    }
    // Emptied whether or not the flush succeeded, so the buffer stays bounded when writes keep
    // failing.
    archive.clear();
}

Pump::Waited Pump::wait_event(Clock::time_point deadline, bool cut_on_stop) {
    received.reset();
    while (true) {
        // Read again on each pass, because finish_by can be called from another thread in the
        // middle of a wait.
        const auto limit = std::min(deadline, in.control->deadline());
        const auto now = Clock::now();
        if (now >= limit) return Waited::timeout;
        // Short slices, so a stop or a quit deadline is noticed while waiting.
        const auto slice = std::min<Clock::duration>(limit - now, in.timings.pump_tick);
        // A long wait for the engine must not hide a failing microphone.
        check_sources();
        // Rounded up to whole milliseconds: a rest of 0.4 ms cut to 0 would make the loop spin
        // until the limit.
        auto got = in.sidecar->receive(std::chrono::ceil<std::chrono::milliseconds>(slice));
        if (got.event) {
            received = std::move(got.event);
            return Waited::event;
        }
        if (got.disconnected) return Waited::disconnected;
        // Tested after the receive, so an answer that is already there is still taken when the
        // stop is up.
        if (cut_on_stop && in.stop->load()) return Waited::stopped;
    }
}

bool Pump::handle(const SidecarEvent& event, bool finishing) {
    return std::visit(
        Overloaded{
            [&](const Partial& partial) {
                accept_partial(partial);
                return false;
            },
            [&](const EngineError& error) {
                logging::error(log_target, "sidecar: {}", error.message);
                emit_error("Sidecar : " + error.message);
                resync = true;
                return false;
            },
            [&](const Final& final) {
                // A final text counts only in finish and only for this session; otherwise it is
                // logged and the caller's wait goes on.
                if (!finishing || final.session_id != session) {
                    logging::debug(log_target, "recv unexpected event: {}", describe(event));
                    return false;
                }
                {
                    auto db = in.db->lock();
                    if (auto stored = transcripts::upsert_partial(*db, in.consultation_id, final.text,
                                                                  final.confidence);
                        !stored) {
                        // A failed write does not hold back the final text: it is still emitted,
                        // and the wait still ends.
                        logging::warn(log_target, "upsert transcript (final) failed: {}",
                                      stored.error().outermost());
                    }
                    in.emit("transcript:final", final.text);
                }
                return true;
            },
            [&](const Pong&) {
                logging::debug(log_target, "recv unexpected event: {}", describe(event));
                return false;
            },
        },
        event);
}

void Pump::accept_partial(const Partial& partial) {
    if (partial.session_id != session) {
        logging::warn(log_target, "dropped partial of another session seq={}", partial.chunk_seq);
        return;
    }
    logging::debug(log_target, "recv partial seq={} text_len={} conf={:.2f}", partial.chunk_seq,
                   partial.text.size(), partial.confidence);
    // With 4 expected, partial 4 is taken and 3 is dropped. Partial 6 is dropped too but sets
    // `resync`, so 7 is then taken and 8 expected next.
    const bool in_order = partial.chunk_seq == expected_seq;
    const bool catching_up = resync && partial.chunk_seq >= expected_seq;
    if (!in_order && !catching_up) {
        logging::warn(log_target, "dropped stale partial seq={}, expected={}", partial.chunk_seq,
                      expected_seq);
        if (partial.chunk_seq > expected_seq) resync = true;
        return;
    }
    expected_seq = partial.chunk_seq + 1;
    resync = false;
    // Tested after the number has moved on, so a chunk without speech does not make the next
    // partial look out of order.
    if (partial.text.empty()) return;
    if (!transcript.empty()) transcript.push_back(' ');
    transcript += partial.text;
    // The listener gets just the new piece, the database the whole text so far: after "bonjour", a
    // partial "docteur" is emitted alone and stored as "bonjour docteur".
    in.emit("transcript:chunk", partial.text);
    auto db = in.db->lock();
    if (auto stored = transcripts::upsert_partial(*db, in.consultation_id, transcript, partial.confidence);
        !stored) {
        logging::warn(log_target, "upsert transcript failed: {}", stored.error().outermost());
    }
}

void Pump::finish() {
    check_sources();
    // The remainder is archived with the rest: it is audio the doctor recorded.
    archive.insert(archive.end(), pending.begin(), pending.end());
    // Done before any exchange with the engine, which may fail or use up its whole timeout.
    archive_now();

    if (!pending.empty()) {
        if (auto sent = send_chunk(*in.sidecar, session, pending, sample_rate, next_seq, send_deadline());
            !sent) {
            logging::error(log_target, "send_chunk (final): {}", sent.error().outermost());
        }
        ++next_seq;
        pending.clear();
    }
    if (auto sent = in.sidecar->send(Finalize{session}, send_deadline()); !sent) {
        logging::error(log_target, "finalize send failed: {}", sent.error().outermost());
        // No final text can come for a command the engine never got.
        return;
    }
    // Answers to earlier chunks may still come first; the final text ends the wait.
    const auto deadline = Clock::now() + in.timings.final_answer_timeout;
    // Late partials still extend the transcript here, and an engine error is reported without
    // ending the wait.
    while (wait_event(deadline, false) == Waited::event) {
        if (handle(*received, true)) return;
    }
}

}  // namespace

Result<void> send_chunk(Sidecar& sidecar, const std::string& session_id, std::span<const float> samples,
                        std::uint32_t sample_rate, std::uint64_t chunk_seq,
                        std::optional<Clock::time_point> deadline) {
    // Four bytes per sample, lowest byte first on any host: 1.0F has the bits 0x3F800000 and is
    // written as 00 00 80 3F. A chunk of 48,000 samples makes 192,000 bytes, or 256,000 Base64
    // characters.
    std::string bytes(samples.size() * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(bytes.data() + 4 * i, &bits, sizeof bits);
    }
    return sidecar.send(TranscribeChunk{session_id, base64::encode(bytes), sample_rate, chunk_seq},
                        deadline);
}

std::thread spawn_pump(Inputs inputs) {
    try {
        return std::thread([inputs = std::move(inputs)]() mutable {
            pthread_setname_np(pthread_self(), "varnel-pump");
            // Copied before `inputs` is moved away, so the end can be signalled after the Pump is
            // destroyed. Whoever waits on Control then knows that the capture is closed, also when
            // run threw a standard exception.
            auto control = inputs.control;
            try {
                Pump(std::move(inputs)).run();
            } catch (const std::exception& exception) {
                logging::error(log_target, "pump crashed: {}", exception.what());
            }
            control->mark_done();
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace varnel::stt::pump
