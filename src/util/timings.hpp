#pragma once

#include <chrono>

namespace varnel {

// Every time limit of the program, with the values the doctor gets. Tests may
// build their own shorter ones; nothing lets a user change them.
struct Timings {
    // Deferred generation: one cycle of the retry worker.
    std::chrono::milliseconds retry_cycle{15'000};
    // Deferred generation: longest wait between two passes after failures
    // that may mend by themselves (network, 429, 5xx); it doubles from one
    // cycle up to this.
    std::chrono::milliseconds retry_backoff_max{15 * 60'000};
    // Reachability probe of the model's host, name resolution included.
    std::chrono::milliseconds probe_timeout{2'000};
    // Whole LLM request.
    std::chrono::milliseconds llm_request_timeout{60'000};
    // Recording: how often the microphone is drained (and the engine polled).
    std::chrono::milliseconds pump_tick{200};
    // Recording: how often a lost microphone is looked for on the default
    // input (each try starts the audio layer again to see new devices).
    std::chrono::milliseconds microphone_retry{1'000};
    // Recording: wait for the engine's answer to one chunk.
    std::chrono::milliseconds chunk_answer_timeout{15'000};
    // Recording: longest wait for the engine to read one command line.
    std::chrono::milliseconds engine_write_timeout{15'000};
    // Recording: wait for the engine's final text after a stop.
    std::chrono::milliseconds final_answer_timeout{30'000};
    // Transcription: an engine that answers nothing for this long is stuck
    // (a slow engine recognising 25 s of speech at once stays well under it).
    std::chrono::milliseconds engine_stuck_limit{120'000};
    // Transcription: pause before a run the engine refused is tried again.
    std::chrono::milliseconds engine_retry_pause{2'000};
    // Transcription: recorded audio kept in memory for a lagging engine
    // beyond what waits for the archive; older audio is read back from the archive.
    std::chrono::seconds backlog_in_memory{300};
    // Recording: audio kept in memory while the disk refuses to write it
    // (about 115 MB for 30 min at 16 kHz). Past it the recording stops, with
    // what is written kept; the doctor is warned once `unwritten_audio_warning` is held.
    std::chrono::seconds unwritten_audio_limit{30 * 60};
    std::chrono::seconds unwritten_audio_warning{25 * 60};
    // First-run microphone test: how often the level is sent to the page.
    std::chrono::milliseconds microphone_test_tick{50};
    // Quitting: how long running work may take to end before the process ends anyway.
    std::chrono::milliseconds quit_grace{3'000};
};

}  // namespace varnel
