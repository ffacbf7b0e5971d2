// Figures of the recording path. Run with bench/run-speech.sh (Release build).
//   varnel_speech_bench flush            one 30-second archive flush at 16 kHz
//                                        (encrypt + append + fsync), Google Benchmark
//   varnel_speech_bench cpu [seconds]    CPU time of this process per second of
//                                        audio while the pump runs in real time
//                                        against the scripted engine (the engine,
//                                        a child process, is not counted)
//   varnel_speech_bench rss [minutes]    resident memory along a simulated
//                                        recording of that length (20× real time)
//   varnel_speech_bench backlog [minutes] a recording of that length (simulated
//                                        at 20× real time) with an engine at half
//                                        real time: samples lost, time from the
//                                        stop to the complete transcript against
//                                        the engine's own remaining work, memory
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "audio/flusher.hpp"
#include "commands/recording.hpp"
#include "commands/speech_runtime.hpp"
#include "storage/db.hpp"
#include "storage/repository/transcripts.hpp"
#include "support/fake_app_handle.hpp"
#include "support/generated_audio.hpp"
#include "util/logging.hpp"

namespace {

using namespace varnel;
namespace fs = std::filesystem;

// Measures the recording path in the mode named by the first argument: archive flushes through
// Google Benchmark, or CPU time, memory, backlog and queue figures taken on a running application
// state. Those last four modes build a Session, which sets up a temporary folder, a database, the
// scripted engine and a generated microphone, then sleep while the recording proceeds and read its
// status from outside. At a speedup of 20, one wall-clock second stands for 20 seconds of audio,
// so sleeps and engine delays are divided by it and results multiplied back. Keys are derived from
// small seeds, so a reader that repeats the seed gets the same key.
std::array<std::uint8_t, 32> bench_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
    return key;
}

fs::path temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "varnel-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs this writable local string, which afterwards
    // holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void flush_thirty_seconds(benchmark::State& bench) {
    const fs::path dir = temp_dir();
    // 30 s × 16,000 samples per second = 480,000 floats, or 1.92 MB before encryption.
    std::vector<float> samples(30 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = test_support::generated_sample(i);
    const auto key = bench_key(3);
    int file = 0;
    for (auto _ : bench) {
        // A fresh file each time, as for each consultation's first record.
        const auto path = dir / (std::to_string(file++) + ".enc");
        if (!audio::flush_encrypted(samples, key, path)) bench.SkipWithError("flush failed");
    }
    // Runs after the timed loop, so the deletion is not measured; until then the files of all
    // iterations stay on disk.
    fs::remove_all(dir);
}
// Wall time is the measure because waiting for fsync uses hardly any CPU time. The fixed count of
// 30 also bounds the disk space, to about 58 MB.
BENCHMARK(flush_thirty_seconds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

double cpu_seconds() {
    // RUSAGE_SELF sums all threads of this process and leaves child processes out, which keeps the
    // engine out of the figure.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The 6 skips the length of "VmRSS:"; strtol then passes over the blanks and stops at the
        // unit. A result of -1 means that no such line was found.
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// A recording against the scripted engine with the generated microphone.
struct Session {
    // Created by its initializer, before the constructor body starts to fill it.
    fs::path dir = temp_dir();
    test_support::FakeAppHandle app;
    std::unique_ptr<app::AppState> state;

    // How fast the generated microphone runs, changeable between recordings.
    std::shared_ptr<std::atomic<double>> speed;

    // The order matters: the delay, the engine's files, the state, its timings and the audio host
    // are all in place before the engine starts, and a recording comes last. With record false the
    // caller starts it, as measure_queue does after changing the speed. A failed step aborts or
    // throws, since no figure would mean anything without it.
    explicit Session(double speedup, int engine_delay_ms = 0, bool record = true)
        : speed(std::make_shared<std::atomic<double>>(speedup)) {
        // A child process takes its environment from its parent when it starts, so this has to
        // precede start_speech_engine.
        setenv("FAKE_ENGINE_DELAY_MS", std::to_string(engine_delay_ms).c_str(), 1);
        // Neither the link nor the copy below creates missing parent folders.
        fs::create_directories(dir / "sidecar/.venv/bin");
        fs::create_symlink(VARNEL_PYTHON3, commands::sidecar_python_path(dir));
        fs::copy_file(VARNEL_FAKES_DIR "/fake_engine.py", commands::sidecar_script_path(dir));
        // Opening and closing the stream is enough to leave an empty file at the mark's path.
        std::ofstream(commands::sidecar_install_mark_path(dir)).close();
        // Seed 1 keys the database and seed 2 the audio archives; measure_backlog derives the
        // latter again to read an archive back.
        auto connection = storage::db::open(dir / "varnel.db", bench_key(1));
        if (!connection) std::abort();
        state = app::AppState::new_empty(std::move(*connection), bench_key(2), dir);
        // At 20× speed, 10 ms of wall time already holds 200 ms of audio, or 3,200 samples.
        if (speedup > 1) state->timings.pump_tick = std::chrono::milliseconds(10);
        // The lambda shares ownership of the speed and reads it when a host is made. A later store
        // therefore affects the next host, not one already built.
        state->audio_host = [speed = speed]() -> Result<std::unique_ptr<platform::AudioHost>> {
            return std::unique_ptr<platform::AudioHost>(
                std::make_unique<test_support::GeneratedHost>(16000, speed->load()));
        };
        if (!commands::start_speech_engine(*state)) std::abort();
        if (record) (void)start();
    }
    // Starts a recording; its consultation id.
    std::string start() {
        auto started = commands::recording::start_recording(*state, app, std::nullopt, std::nullopt, true);
        if (!started) std::abort();
        return (*started)["consultation_id"].get<std::string>();
    }
    ~Session() {
        // The lock taken for this test is released before stop_recording is called, because the
        // temporary guard ends with the condition.
        if (state->session.lock()->has_value()) (void)commands::recording::stop_recording(*state, app);
        // The state goes before the folder that holds its database and archives.
        state.reset();
        fs::remove_all(dir);
    }
};

// CPU time of each thread of this process so far, by thread name, in ms.
std::map<std::string, double> thread_cpu_ms() {
    // Threads that share a name are added into one entry.
    std::map<std::string, double> times;
    // The kernel lists live threads here, so the time of a thread that has ended is missing from
    // this map though cpu_seconds still includes it.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        // A thread name may itself contain spaces or parentheses, so it runs from the first
        // opening one to the last closing one.
        const auto close = text.rfind(')');
        // A thread that ends between the listing and the read can leave the text empty; it is
        // skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        // Skipping ") " puts the stream at field 3, the state letter, which is why the loop below
        // counts from 3.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long ticks = 0;
        // Fields 14 and 15 of stat: user and system time.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stol(field);
        }
        // Converts clock ticks to milliseconds: at 100 ticks per second, 3 ticks are 30 ms, so
        // smaller differences don't show.
        times[text.substr(open + 1, close - open - 1)] +=
            1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return times;
}

// Takes the difference of two readings around a sleep, once per thread and once for the whole
// process. The recording runs in real time, so seconds slept equal seconds of audio.
int measure_cpu(int seconds) {
    Session session(1.0);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up work
    const auto before = thread_cpu_ms();
    const double total_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = thread_cpu_ms();
    const double used = cpu_seconds() - total_before;
    double generator = 0;
    for (const auto& [name, ms] : after) {
        // A thread absent from the first reading started since, so its whole time counts.
        const double spent = ms - (before.contains(name) ? before.at(name) : 0.0);
        // The generated microphone's own thread is remembered so that its cost can be taken off
        // the total.
        if (name == "micro-generator") generator = spent;
        std::printf("  thread %-16s %6.0f ms\n", name.c_str(), spent);
    }
    const double app_ms = 1000.0 * used - generator;
    // For example, 0.3 s of CPU over 30 s gives 10 ms per second of audio, or 1 % of a core.
    std::printf("process CPU: %.2f ms per second of audio (%.3f %% of one core) over %d s\n",
                1000.0 * used / seconds, 100.0 * used / seconds, seconds);
    // Here the input is in milliseconds: 300 ms over 30 s is 10 ms per second, and dividing by a
    // further 10 gives the same 1 %.
    std::printf("without the stand-in audio thread: %.2f ms per second of audio (%.3f %% of one core)\n",
                app_ms / seconds, app_ms / 10.0 / seconds);
    return 0;
}

int measure_rss(int minutes) {
    constexpr double speedup = 20;
    // Read before the Session exists, so the growth includes the database, the state and the
    // engine's start as well as the audio.
    const long before = rss_kib();
    Session session(speedup);
    for (int minute = 1; minute <= minutes; ++minute) {
        // One minute of audio passes in 60 / 20 = 3 s, so the default ten minutes take about 30 s.
        std::this_thread::sleep_for(std::chrono::duration<double>(60.0 / speedup));
        std::printf("after %2d min of audio: RSS %ld KiB (%+ld KiB since before the recording)\n",
                    minute, rss_kib(), rss_kib() - before);
        std::fflush(stdout);
    }
    return 0;
}

// How far the consultation's transcript has got, from the status command.
nlohmann::ordered_json status_of(Session& session, const std::string& id) {
    auto status = commands::recording::transcription_status(*session.state, id);
    // A failed command becomes a null value, which the comparisons with "complete" take as not
    // finished yet.
    return status ? *status : nlohmann::ordered_json{};
}

int measure_backlog(int minutes) {
    constexpr double speedup = 20;
    // Half real time: a 3-s chunk takes the engine 6 s, here scaled like the audio.
    constexpr int delay_ms = static_cast<int>(6000 / speedup);
    const long before = rss_kib();
    long peak = 0;
    Session session(speedup, delay_ms);
    // The Session's constructor has already started the recording and dropped its id, so it is
    // asked for here.
    const auto id = session.app.string_payloads("recording:error").empty()
                        ? (*commands::recording::recording_status(*session.state))["consultation_id"].get<std::string>()
                        : std::string();
    for (int minute = 1; minute <= minutes; ++minute) {
        std::this_thread::sleep_for(std::chrono::duration<double>(60.0 / speedup));
        peak = std::max(peak, rss_kib());
        std::printf("recording, after %2d min of audio: RSS %+ld KiB, transcript behind by %ld s of audio\n", minute,
                    rss_kib() - before, status_of(session, id)["pending_seconds"].get<long>());
        std::fflush(stdout);
    }
    if (!commands::recording::stop_recording(*session.state, session.app)) std::abort();
    // The clock starts once stop_recording has returned; the time spent inside that call is not
    // part of the result.
    const auto stopped = std::chrono::steady_clock::now();
    // With 300 s pending, the engine has 100 chunks left at 300 ms, so engine_work below comes to
    // 30 s.
    const long pending = status_of(session, id)["pending_seconds"].get<long>();
    // What the engine alone still has to do: each pending 3-s chunk costs it delay_ms.
    const double engine_work = static_cast<double>(pending) / 3.0 * delay_ms / 1000.0;
    // Polls without a time limit. The 50 ms step can add as much to the measured time, which is 1
    // s once scaled back by 20.
    while (status_of(session, id)["state"] != "complete") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peak = std::max(peak, rss_kib());
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();

    // Must be the seed the Session gave the state for its audio, or the archive can't be
    // decrypted.
    const auto key = bench_key(2);
    const auto path = commands::recording::audio_path(session.dir, *Uuid::parse(id));
    // The last argument is the size of a full record in samples, 30 s at 16 kHz.
    const auto archived = audio::archive_sample_count(path, key, 30 * 16000);
    std::uint64_t transcribed = 0;
    {
        auto text = storage::repository::transcripts::get_by_consultation(*session.state->db->lock(), *Uuid::parse(id));
        std::istringstream words(text && *text ? **text : std::string());
        for (std::string word; words >> word;) {
            // Words of the form n=<count> carry the number of samples: "n=48000 n=16000" adds
            // 64,000. Other words are ignored.
            if (word.starts_with("n=")) transcribed += std::stoull(word.substr(2));
        }
    }
    // An archive that can't be counted is reported as 0 samples, and the signed subtraction below
    // then shows a negative loss.
    const std::uint64_t kept = archived ? *archived : 0;
    std::printf("audio archived: %llu samples (%.1f s); transcribed: %llu samples; lost between them: %lld\n",
                static_cast<unsigned long long>(kept), static_cast<double>(kept) / 16000.0,
                static_cast<unsigned long long>(transcribed),
                static_cast<long long>(kept) - static_cast<long long>(transcribed));
    std::printf("warnings to the doctor: %zu\n", session.app.string_payloads("recording:error").size());
    std::printf("at the stop: %ld s of audio to transcribe = %.2f s of engine work (scaled %gx)\n", pending, engine_work,
                speedup);
    // Multiplying by the speedup turns the excess back into real time: 1.5 s over is printed as 30
    // s.
    std::printf("stop to complete transcript: %.2f s (%.2f s over the engine's own work; real time: %.1f s over)\n",
                took, took - engine_work, (took - engine_work) * speedup);
    std::printf("peak RSS: %+ld KiB since before the recording\n", peak - before);
    return 0;
}

// Five finished consultations wait for the engine when a sixth is recorded:
// how far the live text falls behind while the backlog drains beside it.
int measure_queue(int minutes) {
    constexpr double speedup = 20;
    // An engine at twice real time: a 3-s chunk takes it 1.5 s, scaled like the audio.
    constexpr int delay_ms = static_cast<int>(1500 / speedup);
    constexpr double waiting_minutes = 2;
    // No recording yet, because the waiting consultations are to run at another speed than the
    // live one.
    Session session(speedup, delay_ms, false);
    std::vector<std::string> waiting;
    session.speed->store(50);  // the five are recorded in a blink, their text not yet done
    // QUEUE_WAITING replaces the number of waiting consultations. With 0 the list stays empty, and
    // the all_of below holds at the first tick.
    const int count = std::getenv("QUEUE_WAITING") ? std::atoi(std::getenv("QUEUE_WAITING")) : 5;
    for (int n = 0; n < count; ++n) {
        const auto id = session.start();
        // Two minutes of audio at 50× last 2.4 s. At 75 ms per 3-s chunk the engine gets through
        // at most 32 chunks, or 96 s of audio, in that time, so a backlog builds up.
        std::this_thread::sleep_for(std::chrono::duration<double>(waiting_minutes * 60 / 50));
        if (!commands::recording::stop_recording(*session.state, session.app)) std::abort();
        waiting.push_back(id);
    }
    double queued = 0;
    // Counts what is still pending now, without the part the engine transcribed while the
    // consultations were being recorded.
    for (const auto& id : waiting) queued += static_cast<double>(status_of(session, id)["pending_seconds"].get<long>());
    std::printf("waiting: 5 finished consultations, %.0f s of audio to transcribe (%.0f s of engine work)\n", queued,
                queued / 2);

    // Stored before start(), since the speed is read when the audio host is made.
    session.speed->store(speedup);
    const auto live = session.start();
    const auto started = std::chrono::steady_clock::now();
    long worst = 0;
    // Negative means that the backlog is not drained yet; it is set once, in seconds of live
    // audio.
    double drained_at = -1;
    const auto step = std::chrono::duration<double>(10.0 / speedup);  // 10 s of audio
    for (int tick = 1; tick <= minutes * 6; ++tick) {
        std::this_thread::sleep_for(step);
        const long behind = status_of(session, live)["pending_seconds"].get<long>();
        // Sampled once per tick, so a peak between two ticks goes unseen.
        worst = std::max(worst, behind);
        // Testing drained_at first ends these status queries once the backlog is done. The moment
        // found is exact to about one tick, 10 s of audio.
        if (drained_at < 0 && std::ranges::all_of(waiting, [&](const std::string& id) {
                return status_of(session, id)["state"] == "complete";
            })) {
            drained_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * speedup;
        }
        // Six ticks of 10 s make one minute of audio.
        if (tick % 6 == 0) {
            long left = 0;
            for (const auto& id : waiting) left += status_of(session, id)["pending_seconds"].get<long>();
            std::printf("live, after %2d min: text behind by %ld s of audio (worst so far %ld s); "
                        "%ld s of the five left\n",
                        tick / 6, behind, worst, left);
            std::fflush(stdout);
        }
    }
    if (!commands::recording::stop_recording(*session.state, session.app)) std::abort();
    if (drained_at < 0) {
        std::printf("the five waiting consultations were not all transcribed during %d min of live recording\n",
                    minutes);
    } else {
        std::printf("the five waiting consultations were transcribed %.0f s into the live recording\n", drained_at);
    }
    std::printf("live transcript delay while the backlog drained: at most %ld s of audio (target: under 10 s)\n",
                worst);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)logging::install(std::string("error"));
    // A word that matches none of the modes below ends up at the flush benchmark, like no argument
    // at all.
    const std::string mode = argc > 1 ? argv[1] : "flush";
    if (mode == "cpu") return measure_cpu(argc > 2 ? std::atoi(argv[2]) : 30);
    if (mode == "rss") return measure_rss(argc > 2 ? std::atoi(argv[2]) : 10);
    if (mode == "backlog") return measure_backlog(argc > 2 ? std::atoi(argv[2]) : 10);
    if (mode == "queue") return measure_queue(argc > 2 ? std::atoi(argv[2]) : 15);
    // Google Benchmark sees the program name alone, so it doesn't take the mode word for a flag of
    // its own.
    int bench_argc = 1;
    benchmark::Initialize(&bench_argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
