#include "audio/recorder.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/archive_writer.hpp"
#include "audio/capture.hpp"
#include "util/logging.hpp"
#include "util/named_thread.hpp"

namespace varnel::audio::recorder {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::audio::recorder";

constexpr std::string_view overflow_message =
    "Audio perdu : l'enregistrement a pris du retard et une partie du son n'a pas pu être "
    "conservée.";

std::string disk_fault_message(std::string_view error) {
    return "Écriture de l'audio impossible (" + std::string(error) +
           ") : l'enregistrement continue, le son est gardé en mémoire et sera écrit dès que le "
           "disque le permettra.";
}

// "25 min", or "40 s" below a minute.
std::string duration_text(std::chrono::seconds duration) {
    if (duration < std::chrono::minutes(1)) return fmt::format("{} s", duration.count());
    return fmt::format("{} min",
                       std::chrono::duration_cast<std::chrono::minutes>(duration).count());
}

std::string unwritten_warning_message(std::chrono::seconds held, std::chrono::seconds left) {
    return "L'audio n'a pas pu être écrit sur le disque depuis " + duration_text(held) +
           " : libérez de la place, l'enregistrement s'arrêtera dans " + duration_text(left) + ".";
}

std::string unwritten_stop_message(std::chrono::seconds held) {
    return "L'audio n'a pas pu être écrit sur le disque depuis " + duration_text(held) +
           " : l'enregistrement est arrêté. L'audio déjà écrit est conservé ; libérez de la place "
           "pour garder aussi les " +
           duration_text(held) + " en attente, puis cliquez sur « Arrêter la consultation ».";
}

std::size_t samples_in(std::chrono::seconds duration, std::uint32_t sample_rate) {
    return static_cast<std::size_t>(duration.count()) * sample_rate;
}

class Recorder {
public:
    explicit Recorder(Inputs inputs) : in(std::move(inputs)) {}
    void run();

private:
    // False once the stream has stopped (device lost).
    bool check_sources(AudioCapture& capture);
    void lose_microphone(std::unique_ptr<AudioCapture>& capture);
    void look_for_microphone(std::unique_ptr<AudioCapture>& capture, std::uint32_t rate);
    void end_gap(bool until_stop);
    [[nodiscard]] std::chrono::seconds since_start() const {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_at);
    }
    void error(std::string_view message) {
        if (in.on_error) in.on_error(message);
    }
    void take(std::span<const float> samples, ArchiveWriter& writer) {
        // Past what memory may hold for a refusing disk nothing more is
        // recorded, for the transcript either: both keep the same samples.
        samples = samples.first(std::min(samples.size(), writer.room()));
        if (samples.empty()) return;
        if (in.on_samples) in.on_samples(samples);
        writer.append(samples);
        recorded += samples.size();
        report_archived(writer);
        watch_unwritten(writer);
    }
    void watch_unwritten(const ArchiveWriter& writer);
    void report_archived(const ArchiveWriter& writer) {
        if (writer.archived() != last_archived) {
            last_archived = writer.archived();
            if (in.on_archived) in.on_archived(last_archived);
        }
    }

    Inputs in;
    std::uint32_t rate = 0;
    bool unwritten_warned = false;
    // The disk refused for too long: the microphone was closed for good.
    bool stopped_for_disk = false;
    bool overflow_reported = false;
    std::uint64_t last_archived = 0;
    std::uint64_t recorded = 0;
    const Clock::time_point started_at = Clock::now();
    // While the microphone is lost: the gap so far, the next try, and
    // whether the doctor was told that the one found records at another rate.
    std::optional<MicrophoneGap> gap;
    Clock::time_point retry_at{};
    bool other_rate_told = false;
};

void Recorder::run() {
    auto host = in.audio_host();
    auto started = host ? AudioCapture::start(std::move(*host))
                        : Result<std::unique_ptr<AudioCapture>>(std::unexpected(host.error()));
    if (!started) {
        const auto& text = started.error().outermost();
        logging::error(log_target, "micro start in pump: {}", text);
        error("Micro indisponible : " + text);
        return;
    }
    auto capture = std::move(*started);
    rate = capture->sample_rate();
    logging::info(log_target, "enregistrement démarré (sample_rate={} Hz, fichier {})", rate,
                  in.audio_path.filename().string());
    ArchiveWriter writer(in.audio_path, in.audio_key, record_samples(rate),
                         [this](std::optional<std::string> fault) {
                             if (fault) error(disk_fault_message(*fault));
                         },
                         {.held_limit = samples_in(in.unwritten_limit, rate)});
    if (in.on_started) in.on_started(rate);

    while (!in.stop->load()) {
        std::this_thread::sleep_for(in.tick);
        if (capture) {
            const bool running = check_sources(*capture);
            auto samples = capture->drain();
            // Paused time is neither archived nor transcribed.
            if (!in.paused->load()) take(samples, writer);
            if (writer.room() == 0) {
                // The disk has refused everything for as long as memory may
                // hold: the microphone closes, the held audio waits for the
                // disk until the doctor stops.
                logging::error(log_target, "audio non écrit depuis {} : enregistrement arrêté",
                               duration_text(in.unwritten_limit));
                error(unwritten_stop_message(in.unwritten_limit));
                capture.reset();
                stopped_for_disk = true;
            } else if (!running) {
                lose_microphone(capture);
            }
        } else {
            // A microphone lost is looked for again; one closed for the disk is not.
            if (!stopped_for_disk) look_for_microphone(capture, rate);
            // Records held back by a refusing disk are tried again meanwhile.
            writer.retry();
            report_archived(writer);
        }
        in.control->count_pass();
    }
    // What was captured up to the stop is part of the recording.
    if (capture) {
        auto last = capture->drain();
        if (!in.paused->load()) take(last, writer);
        capture.reset();
    }
    if (gap) end_gap(true);

    const auto deadline = std::min(Clock::now() + in.last_write_limit, in.control->deadline());
    if (!writer.finish(deadline)) {
        error("Audio non enregistré : " + std::to_string(writer.held_samples()) +
              " échantillons n'ont pas pu être écrits sur le disque.");
    }
    report_archived(writer);
    if (in.on_ended) in.on_ended();
    logging::debug(log_target, "enregistrement terminé ({} échantillons archivés)", writer.archived());
}

void Recorder::watch_unwritten(const ArchiveWriter& writer) {
    const auto held = writer.held_samples();
    // Caught up: a later fault is told again.
    if (held < record_samples(rate)) unwritten_warned = false;
    if (unwritten_warned || held < samples_in(in.unwritten_warning, rate) || writer.room() == 0)
        return;
    unwritten_warned = true;
    logging::warn(log_target, "audio non écrit depuis {}", duration_text(in.unwritten_warning));
    error(
        unwritten_warning_message(in.unwritten_warning, in.unwritten_limit - in.unwritten_warning));
}

bool Recorder::check_sources(AudioCapture& capture) {
    bool running = true;
    while (auto failure = capture.take_error()) {
        logging::error(log_target, "micro perdu : {}", *failure);
        running = false;
    }
    if (!overflow_reported && capture.overflowed()) {
        overflow_reported = true;
        logging::error(log_target, "capture ring overflow");
        error(overflow_message);
    }
    return running;
}

void Recorder::lose_microphone(std::unique_ptr<AudioCapture>& capture) {
    // The stream has stopped: its last samples are already taken, and the
    // input layer is released so that the next try sees the devices anew.
    capture.reset();
    gap = MicrophoneGap{.from = since_start(), .at_sample = recorded};
    retry_at = Clock::now() + in.microphone_retry;
    other_rate_told = false;
    error(microphone_lost_message);
    if (in.on_microphone_lost) in.on_microphone_lost(gap->from);
}

void Recorder::look_for_microphone(std::unique_ptr<AudioCapture>& capture, std::uint32_t rate) {
    if (Clock::now() < retry_at) return;
    retry_at = Clock::now() + in.microphone_retry;
    auto host = in.audio_host();
    if (!host) {
        logging::debug(log_target, "micro toujours absent : {}", host.error().outermost());
        return;
    }
    auto reopened = AudioCapture::start_at(std::move(*host), rate);
    if (!reopened) {
        const auto& text = reopened.error().outermost();
        logging::debug(log_target, "micro toujours absent : {}", text);
        if (text == rate_not_offered && !other_rate_told) {
            other_rate_told = true;
            error(microphone_other_rate_message);
        }
        return;
    }
    capture = std::move(*reopened);
    end_gap(false);
}

void Recorder::end_gap(bool until_stop) {
    auto ended = *std::exchange(gap, std::nullopt);
    // Whole seconds as the doctor's timer shows them, never "de 04:12 à 04:12".
    ended.to = std::max(since_start(), ended.from + std::chrono::seconds(1));
    ended.until_stop = until_stop;
    if (until_stop) {
        logging::warn(log_target, "enregistrement arrêté sans micro depuis {} s",
                      ended.from.count());
    } else {
        logging::info(log_target, "micro retrouvé : rien n'a été enregistré de {} s à {} s",
                      ended.from.count(), ended.to.count());
    }
    if (in.on_microphone_gap) in.on_microphone_gap(ended);
}

}  // namespace

std::size_t record_samples(std::uint32_t sample_rate) {
    return static_cast<std::size_t>(static_cast<float>(sample_rate) * 30.0F);
}

std::thread spawn(Inputs inputs) {
    // std::function needs a copyable body: the inputs live behind a shared pointer.
    auto shared = std::make_shared<Inputs>(std::move(inputs));
    return start_named_thread("varnel-record", [shared] {
        auto control = shared->control;
        try {
            Recorder(std::move(*shared)).run();
        } catch (const std::exception& exception) {
            logging::error(log_target, "recorder crashed: {}", exception.what());
        }
        control->mark_done();
    });
}

}  // namespace varnel::audio::recorder
