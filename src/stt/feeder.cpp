#include "stt/feeder.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/words.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "util/base64.hpp"
#include "util/logging.hpp"
#include "util/named_thread.hpp"

namespace varnel::stt::feeder {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::stt::feeder";
namespace progress = storage::repository::transcription_progress;

constexpr std::string_view engine_gone_message =
    "Le moteur de transcription s'est arrêté ; l'audio continue d'être enregistré, "
    "la transcription est interrompue.";

struct Sent {
    std::uint64_t seq = 0;
    std::uint64_t end = 0;  // position after the chunk's last sample
};

class Feeder {
public:
    explicit Feeder(Inputs inputs)
        : in(std::move(inputs)),
          session(in.consultation_id.to_string()),
          chunk_size(std::max<std::size_t>(chunk_samples(in.sample_rate), 1)),
          next_send(in.resume_sample),
          next_seq(in.next_chunk_seq),
          answered(in.resume_sample),
          resume_sample(in.resume_sample),
          resume_seq(in.next_chunk_seq),
          transcript(std::move(in.transcript_so_far)),
          engine_start(transcript.size()) {}

    void run();

private:
    enum class Step { go_on, done };
    [[nodiscard]] Step send_ready_chunks();
    [[nodiscard]] Step handle(const SidecarEvent& event);
    void accept(const Partial& partial);
    [[nodiscard]] Step finish(const Final& final);
    [[nodiscard]] Step end(State state);
    void save_failed(const Error& error);
    void tell(std::string_view message) {
        // Errors reach the recording panel while it shows this recording;
        // afterwards they stay in the log and the review shows the state.
        if (in.control->is_live()) in.emit("recording:error", std::string(message));
    }
    void publish(bool force);
    // Where this transcription stands: how much recorded audio still has no text.
    [[nodiscard]] Snapshot snapshot(State state) const {
        const auto received = in.backlog->received();
        return {state, !in.backlog->closed(),
                static_cast<double>(received - std::min(answered, received)) /
                    std::max<std::uint32_t>(in.sample_rate, 1)};
    }

    Inputs in;
    const std::string session;
    const std::size_t chunk_size;
    std::deque<Sent> in_flight;
    std::uint64_t next_send;
    std::uint64_t next_seq;
    std::uint64_t answered;
    // Stored resume point: after the last chunk whose text is known. Chunks
    // answered empty after it may be speech the engine holds back until a
    // pause, so they are sent again after a restart.
    std::uint64_t resume_sample;
    std::uint64_t resume_seq;
    std::string transcript;
    // Where this engine session's text starts in `transcript`.
    std::size_t engine_start;
    float confidence = 0;
    bool final_sent = false;
    bool save_failing = false;
    Clock::time_point last_progress = Clock::now();
    bool timeout_warned = false;
    Clock::time_point last_publish{};
    Snapshot published;
};

void Feeder::run() {
    if (const auto stale = in.sidecar->discard_pending_for(session); stale > 0) {
        logging::warn(log_target, "{} événement(s) d'une transcription précédente ignoré(s)", stale);
    }
    logging::info(log_target, "transcription de {} depuis l'échantillon {} (bloc {})", session,
                  in.resume_sample, in.next_chunk_seq);
    publish(true);
    while (true) {
        if (in.control->stop_requested()) {
            (void)end(State::stopped);
            return;
        }
        if (send_ready_chunks() == Step::done) return;
        if (in_flight.empty() && !final_sent) {  // waited for samples in the take
            publish(false);
            continue;
        }

        auto got = in.sidecar->receive_for(session, in.timings.pump_tick);
        if (got.event) {
            last_progress = Clock::now();
            timeout_warned = false;
            if (handle(*got.event) == Step::done) return;
        } else if (got.disconnected || in.sidecar->exited()) {
            logging::error(log_target, "sidecar gone during transcription of {}", session);
            tell(engine_gone_message);
            (void)end(State::interrupted);
            return;
        } else {
            const auto silent = Clock::now() - last_progress;
            if (!timeout_warned && silent >= in.timings.chunk_answer_timeout) {
                timeout_warned = true;
                logging::warn(log_target, "recv timeout for seq={}: {}. Sidecar may be stuck (model still loading?)",
                              in_flight.empty() ? next_seq : in_flight.front().seq, "recv event timeout");
            }
            if (silent >= in.timings.engine_stuck_limit) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
                logging::error(log_target, "transcription de {} bloquée depuis {} s", session, seconds);
                tell(fmt::format("La transcription n'avance plus depuis {} s ; l'audio reste "
                                 "enregistré et pourra être retranscrit.",
                                 seconds));
                (void)end(State::stalled);
                return;
            }
        }
        publish(false);
    }
}

Feeder::Step Feeder::send_ready_chunks() {
    while (!final_sent && in_flight.size() < max_chunks_in_flight) {
        // Wait a tick for samples only when the engine has nothing to do.
        const auto deadline = in_flight.empty() ? Clock::now() + in.timings.pump_tick : Clock::now();
        auto taken = in.backlog->take(next_send, chunk_size, deadline);
        if (!taken) {
            logging::error(log_target, "{}", taken.error().full());
            tell(std::string(platform::words::engine_error_prefix) + taken.error().outermost());
            return end(State::interrupted);
        }
        const bool whole = taken->samples.size() == chunk_size;
        if (!whole && !taken->at_end) return Step::go_on;
        if (!taken->samples.empty()) {
            if (auto sent = send_chunk(*in.sidecar, session, taken->samples, in.sample_rate, next_seq); !sent) {
                logging::error(log_target, "send_chunk: {}", sent.error().outermost());
                if (in.sidecar->exited()) {
                    tell(engine_gone_message);
                    return end(State::interrupted);
                }
            }
            next_send += taken->samples.size();
            in_flight.push_back({next_seq, next_send});
            ++next_seq;
            if (whole && !taken->at_end) continue;
        }
        if (!in_flight.empty()) return Step::go_on;
        // Every chunk is answered and the recording has ended: the final text.
        if (auto sent = in.sidecar->send(Finalize{session}); !sent) {
            logging::error(log_target, "finalize send failed: {}", sent.error().outermost());
            tell(engine_gone_message);
            return end(State::interrupted);
        }
        final_sent = true;
        last_progress = Clock::now();
        publish(true);
    }
    return Step::go_on;
}

Feeder::Step Feeder::handle(const SidecarEvent& event) {
    if (const auto* partial = std::get_if<Partial>(&event)) {
        accept(*partial);
        return Step::go_on;
    }
    if (const auto* final = std::get_if<Final>(&event)) {
        if (!final_sent) {
            logging::debug(log_target, "recv unexpected event: {}", describe(event));
            return Step::go_on;
        }
        return finish(*final);
    }
    if (const auto* error = std::get_if<EngineError>(&event)) {
        logging::error(log_target, "sidecar: {}", error->message);
        tell(std::string(platform::words::engine_error_prefix) + error->message);
        // The engine answers a command it cannot use with an error instead
        // of a partial: that chunk is answered, without text.
        if (!in_flight.empty()) {
            answered = in_flight.front().end;
            in_flight.pop_front();
        }
        return Step::go_on;
    }
    logging::debug(log_target, "recv unexpected event: {}", describe(event));
    return Step::go_on;
}

void Feeder::accept(const Partial& partial) {
    logging::debug(log_target, "recv partial seq={} text_len={} conf={:.2f}", partial.chunk_seq,
                   partial.text.size(), partial.confidence);
    if (in_flight.empty() || partial.chunk_seq < in_flight.front().seq) {
        logging::warn(log_target, "dropped stale partial seq={}, expected={}", partial.chunk_seq,
                      in_flight.empty() ? next_seq : in_flight.front().seq);
        return;
    }
    // Answers are in order; one past the expected means earlier answers were lost.
    while (!in_flight.empty() && in_flight.front().seq < partial.chunk_seq) in_flight.pop_front();
    if (in_flight.empty()) {
        logging::warn(log_target, "dropped partial seq={} never sent", partial.chunk_seq);
        return;
    }
    answered = in_flight.front().end;
    in_flight.pop_front();
    if (partial.text.empty()) return;

    if (!transcript.empty()) transcript.push_back(' ');
    transcript += partial.text;
    confidence = partial.confidence;
    resume_sample = answered;
    resume_seq = partial.chunk_seq + 1;
    if (in.control->is_live()) in.emit("transcript:chunk", partial.text);
    auto db = in.db->lock();
    if (auto stored = progress::advance(*db, in.consultation_id, transcript, confidence, resume_sample, resume_seq);
        !stored) {
        save_failed(stored.error());
    } else {
        save_failing = false;
    }
}

void Feeder::save_failed(const Error& error) {
    logging::warn(log_target, "upsert transcript failed: {}", error.outermost());
    if (save_failing) return;
    save_failing = true;
    tell("Transcription non enregistrée (" + error.outermost() +
         ") : le texte reste affiché et sera enregistré dès que possible.");
}

Feeder::Step Feeder::finish(const Final& final) {
    // The engine's final text covers this engine session; what came before
    // a restart stays in front of it.
    std::string text = transcript.substr(0, engine_start);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!final.text.empty()) {
        if (!text.empty()) text.push_back(' ');
        text += final.text;
    } else {
        text = transcript;
    }
    {
        auto db = in.db->lock();
        if (auto stored = progress::complete(*db, in.consultation_id, text, final.confidence); !stored) {
            logging::warn(log_target, "upsert transcript (final) failed: {}", stored.error().outermost());
            save_failing = false;
            save_failed(stored.error());
            return end(State::interrupted);
        }
    }
    transcript = std::move(text);
    logging::info(log_target, "transcription de {} terminée", session);
    if (in.control->is_live()) in.emit("transcript:final", transcript);
    auto result = end(State::complete);
    if (in.on_complete) in.on_complete(in.consultation_id);
    return result;
}

Feeder::Step Feeder::end(State state) {
    const Snapshot last = snapshot(state);
    in.control->publish(last);
    if (state != State::stopped) in.emit("transcription:progress", progress_payload(in.consultation_id, last));
    logging::debug(log_target, "feeder de {} terminé ({})", session, state_name(state));
    return Step::done;
}

void Feeder::publish(bool force) {
    const Snapshot now = snapshot(State::running);
    in.control->publish(now);
    const auto time = Clock::now();
    const bool changed = now.recording != published.recording ||
                         std::lround(now.pending_seconds) != std::lround(published.pending_seconds);
    if (!force && (!changed || time - last_publish < std::chrono::seconds(1))) return;
    last_publish = time;
    published = now;
    in.emit("transcription:progress", progress_payload(in.consultation_id, now));
}

}  // namespace

std::string_view state_name(State state) {
    switch (state) {
        case State::running: return "running";
        case State::complete: return "complete";
        case State::interrupted: return "interrupted";
        case State::stalled: return "stalled";
        case State::stopped: return "stopped";
    }
    return "running";
}

std::size_t chunk_samples(std::uint32_t sample_rate) {
    return static_cast<std::size_t>(static_cast<float>(sample_rate) * 3.0F);
}

nlohmann::ordered_json progress_payload(const Uuid& consultation_id, const Snapshot& snapshot) {
    return nlohmann::ordered_json{{"consultation_id", consultation_id.to_string()},
                                  {"state", state_name(snapshot.state)},
                                  {"recording", snapshot.recording},
                                  {"pending_seconds", std::lround(snapshot.pending_seconds)}};
}

Result<void> send_chunk(Sidecar& sidecar, const std::string& session_id, std::span<const float> samples,
                        std::uint32_t sample_rate, std::uint64_t chunk_seq,
                        std::optional<Clock::time_point> deadline) {
    std::string bytes(samples.size() * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(bytes.data() + 4 * i, &bits, sizeof bits);
    }
    return sidecar.send(TranscribeChunk{session_id, base64::encode(bytes), sample_rate, chunk_seq}, deadline);
}

std::thread spawn(Inputs inputs) {
    // std::function needs a copyable body: the inputs live behind a shared pointer.
    auto shared = std::make_shared<Inputs>(std::move(inputs));
    return start_named_thread("varnel-feeder", [shared] {
        auto control = shared->control;
        try {
            Feeder(std::move(*shared)).run();
        } catch (const std::exception& exception) {
            logging::error(log_target, "feeder crashed: {}", exception.what());
        }
        control->mark_done();
    });
}

}  // namespace varnel::stt::feeder
