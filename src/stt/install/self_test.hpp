#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "stt/install/engine_setup.hpp"
#include "stt/install/install_process.hpp"
#include "util/error.hpp"

// The self-test of a freshly installed engine: the engine of the new folder is
// started as the application starts it, loads its model, and transcribes a
// short French recording shipped with the application over the real protocol,
// one 3-second chunk after the other as a recording feeds it. The test passes
// when enough of the sample's words come back; its timing says how much
// compute a second of speech costs on this machine.
//
// Threading: blocks its caller until the engine has answered and exited.
namespace varnel::stt::install::self_test {

inline constexpr std::string_view log_target = "varnel_medical_lib::stt::install::self_test";

// Where the sample lives in the resources.
inline constexpr const char* sample_wav = "selftest/selftest-fr.wav";
inline constexpr const char* sample_text = "selftest/selftest-fr.txt";

struct Audio {
    std::vector<float> samples;  // mono
    std::uint32_t sample_rate = 0;
};

// A RIFF/WAVE file of 16-bit integer or 32-bit float PCM; several channels
// are mixed down to one.
[[nodiscard]] Result<Audio> read_wav(const std::filesystem::path& path);

// Share (0 to 1) of the expected text's words of three letters or more that
// appear in the heard text, compared without case, accents or punctuation.
[[nodiscard]] double word_share(std::string_view expected, std::string_view heard);

struct Options {
    std::filesystem::path python;
    std::filesystem::path script;
    std::filesystem::path working_dir;
    install_process::Environment env;
    Audio audio;
    std::string expected_text;
    // Below this share of words the engine is taken as not working.
    double min_word_share = 0.5;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::stop_token stop;
};

enum class Failure { engine, stopped, deadline };

struct Outcome {
    bool passed = false;
    Failure failure = Failure::engine;  // when not passed
    engine_setup::SelfTestFigures figures;
    std::string heard;
    // For the "Détails techniques" fold: what went wrong and the engine's stderr.
    std::string details;
};

// Runs the test. An error only when the engine cannot be started at all.
[[nodiscard]] Result<Outcome> run(const Options& options);

}  // namespace varnel::stt::install::self_test
