/*
 * Moves one recording from its backlog to the transcription engine in chunks, and turns the
 * engine's answers into stored text and progress events. A single thread runs the loop: it fills
 * the window of unanswered chunks, receives one event, then publishes where it stands. Its state
 * hangs on the commit point, the position up to which text is final. Whenever a run is lost, to an
 * engine error or to another transcription taking the turn, sending starts again from that point
 * and uncommitted text is thrown away. Once the recording has ended and each chunk is answered,
 * the engine is asked for the final text, which closes the transcript.
 */
#include "stt/feeder.hpp"

#include <cmath>
#include <deque>
#include <vector>

#include "platform/words.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "util/logging.hpp"
#include "util/named_thread.hpp"

namespace varnel::stt::feeder {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::stt::feeder";
namespace progress = storage::repository::transcription_progress;

constexpr std::string_view engine_gone_message =
    "Le moteur de transcription s'est arrêté ; l'audio continue d'être enregistré, "
    "la transcription est interrompue.";

// A chunk the engine has not answered yet. `end` lets an answer, which carries only the sequence
// number, be turned back into a position in the recording.
struct Sent {
    std::uint64_t seq = 0;
    std::uint64_t end = 0;  // position after the chunk's last sample
};

// Joins with one space and ignores empty text. `show` and `rewind` count on that single space when
// they add 1 to a text's length.
void append_text(std::string& text, std::string_view more) {
    if (more.empty()) return;
    if (!text.empty()) text.push_back(' ');
    text += more;
}

// Lives on the feeder thread alone, so its fields need no lock; what it shares with other threads
// goes through `control`, `backlog` and `db`. In each run, `committed` <= `answered` <=
// `next_send`, and `in_flight` covers exactly the samples between the last two.
class Feeder {
public:
    explicit Feeder(Inputs inputs)
        : in(std::move(inputs)),
          session(in.consultation_id.to_string()),
          chunk_size(std::max<std::size_t>(chunk_samples(in.sample_rate), 1)),
          next_send(in.resume_sample),
          next_seq(in.next_chunk_seq),
          answered(in.resume_sample),
          run_start(in.resume_sample),
          committed(in.resume_sample),
          committed_text(std::move(in.transcript_so_far)) {}

    void run();

private:
    // `done` means `end` has already published the last state: the caller must return without
    // touching the engine or publishing again.
    enum class Step { go_on, done };
    [[nodiscard]] Step send_ready_chunks();
    [[nodiscard]] Step handle(const SidecarEvent& event);
    void accept(const Partial& partial);
    [[nodiscard]] Step finish(const Final& final);
    // The run went wrong (an engine error, a failed send, a final that does
    // not match): start again from the commit point, or stop as failed.
    [[nodiscard]] Step engine_failed(const std::string& message);
    // Abandons the current run; the next one starts at the commit point.
    void rewind();
    void store_commit(std::uint64_t next_chunk_seq);
    void show(std::string_view text);
    [[nodiscard]] Step end(State state, std::string message = {});
    void save_failed(const Error& error);
    void tell(std::string_view message) {
        // Errors reach the recording panel while it shows this recording;
        // afterwards they stay in the log and the review shows the state.
        if (in.control->is_live()) in.emit("recording:error", std::string(message));
    }
    void publish(bool force);
    // Where this transcription stands: how much recorded audio still has no text.
    [[nodiscard]] Snapshot snapshot(State state) const {
        // While running, answered audio counts as done even if its text may still change; in a
        // last state only committed audio does. With 480000 samples received at 16000 Hz and
        // 144000 answered, 21 seconds are pending. The `min` keeps the unsigned subtraction from
        // wrapping.
        const auto received = in.backlog->received();
        const auto known = state == State::running ? answered : committed;
        return {state, !in.backlog->closed(),
                static_cast<double>(received - std::min(known, received)) /
                    std::max<std::uint32_t>(in.sample_rate, 1),
                {}};
    }

    // Must stay the first field: members are initialised in declaration order, and those below
    // read their starting values from it.
    Inputs in;
    Scheduler::Client& client() { return *in.client; }
    bool client_engine_gone() { return in.client->engine_gone(); }
    const std::string session;
    const std::size_t chunk_size;
    std::deque<Sent> in_flight;
    std::uint64_t next_send;
    std::uint64_t next_seq;
    // After the last chunk answered (for the time-left estimate).
    std::uint64_t answered;
    // Where the current run began: the engine counts its commit points from there.
    std::uint64_t run_start;
    // Samples whose text is final and stored, and that text.
    std::uint64_t committed;
    std::string committed_text;
    // Text of the current run's answers not final yet (a batch's first
    // answers), and all the current run's text (what its final must begin with).
    std::string pending_text;
    std::string run_text;
    // Characters of text already shown on the recording panel that a new
    // run will give again: not shown twice.
    std::size_t already_shown = 0;
    // Goes from true to false once, so that `end_live` is called a single time when the recording
    // stops being the live one.
    bool client_live = true;
    float confidence = 0;
    bool final_sent = false;
    // True while saving keeps failing, so the panel is told of the first failure and not of each
    // one after it; a successful store arms it again.
    bool save_failing = false;
    // Engine failures since the last commit. Answers that commit nothing do not reset it,
    // otherwise an engine failing at the same spot would be retried without end.
    int errors_in_a_row = 0;
    Clock::time_point retry_at{};
    Clock::time_point last_progress = Clock::now();
    bool timeout_warned = false;
    Clock::time_point last_publish{};
    Snapshot published;
};

void Feeder::run() {
    logging::info(log_target, "transcription de {} depuis l'échantillon {} (bloc {})", session,
                  in.resume_sample, in.next_chunk_seq);
    publish(true);
    while (true) {
        // Checked first on each pass. Every wait below asks for at most one `pump_tick`, so that
        // the loop comes back here soon.
        if (in.control->stop_requested()) {
            (void)end(State::stopped);
            return;
        }
        if (client_live && !in.control->is_live()) {
            client_live = false;
            client().end_live();
        }
        // Losing the turn abandons the open run, and its unanswered chunks will be sent again from
        // the commit point. The clock is moved on while waiting, since the engine's silence
        // towards this recording is then no sign of trouble.
        if (!client().has_turn()) {
            // Another transcription has the engine: give back what the engine holds of ours.
            if (client().run_open() || !in_flight.empty()) rewind();
            (void)client().wait_turn(Clock::now() + in.timings.pump_tick);
            last_progress = Clock::now();
            publish(false);
            continue;
        }
        // The pause after an engine failure is cut into ticks, so a stop request, the end of live
        // mode or a lost turn is still noticed during it.
        if (Clock::now() < retry_at) {
            (void)in.control->wait_stop_until(std::min(retry_at, Clock::now() + in.timings.pump_tick));
            last_progress = Clock::now();
            continue;
        }
        // Sending comes before receiving, to keep the engine supplied. A failure inside that leads
        // to a retry also returns `go_on`, with nothing in flight, and is caught by the test just
        // below.
        if (send_ready_chunks() == Step::done) return;
        if (in_flight.empty() && !final_sent) {  // waited for samples in the take
            publish(false);
            continue;
        }

        auto got = client().receive(in.timings.pump_tick);
        if (got.event) {
            last_progress = Clock::now();
            timeout_warned = false;
            if (handle(*got.event) == Step::done) return;
        } else if (got.disconnected || client_engine_gone()) {
            logging::error(log_target, "sidecar gone during transcription of {}", session);
            tell(engine_gone_message);
            (void)end(State::interrupted);
            return;
        } else {
            const auto silent = Clock::now() - last_progress;
            // Silence has two thresholds: this one logs a single warning until the next event, as
            // a model may still be loading; the second gives up on the transcription with
            // `stalled`.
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

// Fills the window of chunks the engine may hold, then asks for the final text once nothing is
// left to send or answer. With 48000-sample chunks, a finished recording of 100000 samples goes
// out as 48000, 48000 and 4000; after the last answer an empty take at the end leads to
// `finalize`.
Feeder::Step Feeder::send_ready_chunks() {
    while (!final_sent && in_flight.size() < client().in_flight_allowed()) {
        // Wait a tick for samples only when the engine has nothing to do.
        const auto deadline = in_flight.empty() ? Clock::now() + in.timings.pump_tick : Clock::now();
        auto taken = in.backlog->take(next_send, chunk_size, deadline);
        if (!taken) {
            logging::error(log_target, "{}", taken.error().full());
            tell(std::string(platform::words::engine_error_prefix) + taken.error().outermost());
            return end(State::interrupted);
        }
        const bool whole = taken->samples.size() == chunk_size;
        // A short take is sent only at the end of the recording. Before that, `next_send` stays
        // put and the same samples are asked for again on a later pass.
        if (!whole && !taken->at_end) return Step::go_on;
        if (!taken->samples.empty()) {
            if (auto sent = client().send_chunk(taken->samples, in.sample_rate, next_seq, std::nullopt); !sent) {
                logging::error(log_target, "send_chunk: {}", sent.error().outermost());
                if (client_engine_gone()) {
                    tell(engine_gone_message);
                    return end(State::interrupted);
                }
                // A line the engine may or may not have read whole: that run is over.
                return engine_failed(sent.error().outermost());
            }
            next_send += taken->samples.size();
            // Recorded only after a successful send, and with `next_send` already moved, so `end`
            // is the position after this chunk.
            in_flight.push_back({next_seq, next_send});
            ++next_seq;
            if (whole && !taken->at_end) continue;
        }
        // The last chunk has gone but answers are still due. Asking for the final text now would
        // break `finish`, which compares it with the text of all the answers.
        if (!in_flight.empty()) return Step::go_on;
        // Every chunk is answered and the recording has ended: the final text.
        if (auto sent = client().finalize(); !sent) {
            logging::error(log_target, "finalize send failed: {}", sent.error().outermost());
            if (client_engine_gone()) {
                tell(engine_gone_message);
                return end(State::interrupted);
            }
            return engine_failed(sent.error().outermost());
        }
        final_sent = true;
        last_progress = Clock::now();
        publish(true);
    }
    return Step::go_on;
}

// Only an event that ends the transcription gives `done`. A final that was not asked for is
// ignored, for instance one from a run that `rewind` has abandoned.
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
        logging::error(log_target, "sidecar ({}): {}", session, error->message);
        return engine_failed(error->message);
    }
    logging::debug(log_target, "recv unexpected event: {}", describe(event));
    return Step::go_on;
}

void Feeder::accept(const Partial& partial) {
    logging::debug(log_target, "recv partial seq={} text_len={} conf={:.2f}", partial.chunk_seq,
                   partial.text.size(), partial.confidence);
    // Answers must come in the order of sending. `rewind` does not set `next_seq` back, so a late
    // answer from an abandoned run carries a number older than the front one and is dropped here
    // instead of being taken for a resent chunk.
    if (in_flight.empty() || partial.chunk_seq != in_flight.front().seq) {
        logging::warn(log_target, "dropped stale partial seq={}, expected={}", partial.chunk_seq,
                      in_flight.empty() ? next_seq : in_flight.front().seq);
        return;
    }
    const Sent sent = in_flight.front();
    in_flight.pop_front();
    // Moves even when the answer has no text: silence was processed too and must leave the pending
    // time.
    answered = sent.end;
    if (!partial.text.empty()) {
        append_text(pending_text, partial.text);
        append_text(run_text, partial.text);
        confidence = partial.confidence;
        show(partial.text);
    }
    // An engine that does not say how far its text is final: what it
    // answered with text is taken as final up to the chunk's end.
    const std::uint64_t commit =
        partial.committed ? std::min(run_start + *partial.committed, sent.end)
                          : (partial.text.empty() ? committed : sent.end);
    // The engine counts from `run_start`: in a run begun at 96000, a reported 48000 means 144000,
    // capped at the chunk's end. An engine that reports nothing commits on text only, so a silent
    // chunk waits and is covered by the next chunk that has words.
    if (commit > committed) {
        committed = commit;
        append_text(committed_text, pending_text);
        pending_text.clear();
        errors_in_a_row = 0;
        // Stored after the fields are updated, so that text, position and next chunk number
        // describe the same point: resuming with a position that does not match the text would
        // repeat or lose words.
        store_commit(partial.chunk_seq + 1);
    }
}

// Hides text a new run gives again. If "le patient" was pending at the rewind, 11 characters are
// to be skipped: "le" takes 3, "patient" takes the other 8, and the next answer is shown. The
// count is in bytes, as `size` gives it.
void Feeder::show(std::string_view text) {
    if (already_shown > 0) {
        already_shown -= std::min(already_shown, text.size() + 1);
        return;
    }
    if (in.control->is_live()) in.emit("transcript:chunk", std::string(text));
}

void Feeder::store_commit(std::uint64_t next_chunk_seq) {
    auto db = in.db->lock();
    // The whole committed text is passed, not just the new part, so the next commit also carries
    // what a failed store left out. A failure does not move the commit point back or stop the run.
    if (auto stored = progress::advance(*db, in.consultation_id, committed_text, confidence, committed, next_chunk_seq);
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

// Everything tied to the run goes back to the commit point; `committed`, `committed_text` and
// `next_seq` stay. The engine is told first, so the chunks sent next belong to a fresh run.
void Feeder::rewind() {
    client().new_run();
    // Added to what is left, not assigned: if a second failure comes halfway through the repeat,
    // the part hidden so far is pending again and must be hidden once more.
    if (!pending_text.empty()) already_shown += pending_text.size() + 1;
    in_flight.clear();
    pending_text.clear();
    run_text.clear();
    next_send = committed;
    answered = committed;
    run_start = committed;
    final_sent = false;
}

// Allows `engine_error_retries` new runs without progress; the failure after those ends the
// transcription as `failed`, with the position reached in the message. The rewind is done in both
// cases, so the engine is not left with an open run of this recording.
Feeder::Step Feeder::engine_failed(const std::string& message) {
    ++errors_in_a_row;
    rewind();
    if (errors_in_a_row > engine_error_retries) {
        const std::string told = fmt::format("La transcription s'est arrêtée à {} : {}",
                                             clock_position(committed, in.sample_rate), message);
        logging::error(log_target, "transcription de {} arrêtée après {} erreurs du moteur", session,
                       errors_in_a_row);
        tell(told);
        return end(State::failed, told);
    }
    tell(std::string(platform::words::engine_error_prefix) + message);
    logging::warn(log_target, "transcription de {} reprise à {} après une erreur du moteur ({} sur {})", session,
                  clock_position(committed, in.sample_rate), errors_in_a_row, engine_error_retries);
    retry_at = Clock::now() + in.timings.engine_retry_pause;
    return Step::go_on;
}

// Builds the full transcript from the committed text, the pending text and what the final adds.
// The final covers the current run only, so text from earlier runs has to come from
// `committed_text`. If the run's answers gave "toux sèche" and the final is "toux sèche depuis
// hier", only "depuis hier" is added.
Feeder::Step Feeder::finish(const Final& final) {
    // The final text covers the run: its answers' text, then the words the
    // engine still held. One that does not begin with the answers' text
    // comes from a run the engine lost: it is not taken.
    if (!std::string_view(final.text).starts_with(run_text)) {
        logging::error(log_target, "texte final de {} incohérent avec ses réponses", session);
        return engine_failed("texte final incohérent");
    }
    std::string_view tail = std::string_view(final.text).substr(run_text.size());
    while (!tail.empty() && tail.front() == ' ') tail.remove_prefix(1);
    std::string text = committed_text;
    append_text(text, pending_text);
    append_text(text, tail);
    {
        auto db = in.db->lock();
        if (auto stored = progress::complete(*db, in.consultation_id, text, final.confidence); !stored) {
            logging::warn(log_target, "upsert transcript (final) failed: {}", stored.error().outermost());
            // Cleared so that this failure reaches the panel even if an earlier one was already
            // told: no later commit will try again.
            save_failing = false;
            save_failed(stored.error());
            return end(State::interrupted);
        }
    }
    committed_text = std::move(text);
    pending_text.clear();
    // The final covers all recorded audio, including silence after the last commit; without this
    // the `complete` state would still report pending seconds.
    committed = in.backlog->received();
    logging::info(log_target, "transcription de {} terminée", session);
    if (in.control->is_live()) in.emit("transcript:final", committed_text);
    auto result = end(State::complete);
    // Called after the text is stored and the `complete` state published, so the callback finds
    // both in place.
    if (in.on_complete) in.on_complete(in.consultation_id);
    return result;
}

// The one way out of `run`: each last state passes through here. A stop is published to `control`
// but sends no progress event.
Feeder::Step Feeder::end(State state, std::string message) {
    Snapshot last = snapshot(state);
    last.message = std::move(message);
    in.control->publish(last);
    if (state != State::stopped) in.emit("transcription:progress", progress_payload(in.consultation_id, last));
    logging::debug(log_target, "feeder de {} terminé ({})", session, state_name(state));
    return Step::done;
}

// `control` gets a fresh snapshot on each call. The event goes out only if the recording flag or
// the rounded seconds changed, and at most once a second unless forced; a change held back is
// compared again on the next call, because `published` moves only with an event.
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
        case State::failed: return "failed";
        case State::stopped: return "stopped";
    }
    return "running";
}

// Three seconds of audio: 48000 samples at 16000 Hz. A rate of 0 gives 0, which the `Feeder`
// constructor raises to 1 so that a take still asks for something.
std::size_t chunk_samples(std::uint32_t sample_rate) {
    return static_cast<std::size_t>(static_cast<float>(sample_rate) * 3.0F);
}

nlohmann::ordered_json progress_payload(const Uuid& consultation_id, const Snapshot& snapshot) {
    nlohmann::ordered_json payload{{"consultation_id", consultation_id.to_string()},
                                   {"state", state_name(snapshot.state)},
                                   {"recording", snapshot.recording},
                                   {"pending_seconds", std::lround(snapshot.pending_seconds)}};
    if (!snapshot.message.empty()) payload["message"] = snapshot.message;
    return payload;
}

// Minutes are not folded into hours: at 16000 Hz, sample 1200000 is "01:15" and two hours read
// "120:00".
std::string clock_position(std::uint64_t sample, std::uint32_t sample_rate) {
    const auto seconds = sample / std::max<std::uint32_t>(sample_rate, 1);
    return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

std::thread spawn(Inputs inputs) {
    // std::function needs a copyable body: the inputs live behind a shared pointer.
    auto shared = std::make_shared<Inputs>(std::move(inputs));
    return start_named_thread("varnel-feeder", [shared] {
        // Copied before the inputs are moved away, so `mark_done` can still be called once the
        // feeder is destroyed, after a normal end or a caught exception.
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
