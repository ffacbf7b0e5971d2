/*
 * Drives microphone capture against a scripted fake audio host, from the choice of an input
 * configuration to the mono float samples a caller drains. A test first sets the fake's script
 * (default configuration, listed ranges, faults), because starting a capture reads it. It then
 * delivers interleaved frames or a stream fault through the fake and reads the result from the
 * capture. The script also records the configuration the stream was built with and whether a
 * stream is still alive, so the tests can check that a failed start or a destroyed capture leaves
 * none running.
 */
#include "audio/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_audio_host.hpp"

namespace varnel::audio {
namespace {

using platform::InputConfig;
using platform::InputConfigRange;
using platform::SampleFormat;
using ::testing::ElementsAre;
using test_support::FakeAudio;

// Distance is the gap between a range's channel count and one, so 3 channels score 2, while 0 and
// 2 both score 1 and the earlier entry wins. The sample format comes from the chosen range. When
// no range holds 16 kHz, rate and format come from the defaults and only the channel count is
// forced to one: stereo 48000 i16 becomes mono 48000 i16.
TEST(CaptureConfig, PicksTheRangeWith16kHzClosestToMonoElseMonoAtTheDefaultRate) {
    const InputConfig defaults{2, 48000, SampleFormat::i16};
    struct Case {
        const char* what;
        std::vector<InputConfigRange> ranges;
        InputConfig expected;
    };
    const std::vector<Case> cases = {
        {"mono preferred over stereo",
         {{2, 8000, 48000, SampleFormat::f32}, {1, 8000, 48000, SampleFormat::i16}},
         {1, 16000, SampleFormat::i16}},
        {"first of equal distance wins",
         {{2, 16000, 16000, SampleFormat::u16}, {2, 8000, 96000, SampleFormat::f32}},
         {2, 16000, SampleFormat::u16}},
        {"zero channels count as distance one",
         {{3, 8000, 48000, SampleFormat::f32}, {0, 16000, 16000, SampleFormat::i16},
          {2, 16000, 16000, SampleFormat::f32}},
         {0, 16000, SampleFormat::i16}},
        {"no range holds 16 kHz",
         {{1, 44100, 44100, SampleFormat::f32}, {2, 48000, 48000, SampleFormat::f32}},
         {1, 48000, SampleFormat::i16}},
        {"nothing enumerated", {}, {1, 48000, SampleFormat::i16}},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_config(defaults, c.ranges), c.expected) << c.what;
}

// A recording that goes on with another microphone keeps its rate, or refuses it.
TEST(Capture, StartingAgainAtARateTakesItFromARangeOrTheDefaultElseRefuses) {
    struct Case {
        const char* what;
        InputConfig default_config;
        std::vector<InputConfigRange> ranges;
        std::uint32_t rate;
        // Empty means the start must be refused.
        std::optional<InputConfig> built;
    };
    const std::vector<Case> cases = {
        {"16 kHz offered beside 48 kHz, mono preferred",
         {2, 48000, SampleFormat::f32},
         {{2, 16000, 48000, SampleFormat::f32}, {1, 16000, 16000, SampleFormat::i16}},
         16000,
         InputConfig{1, 16000, SampleFormat::i16}},
        {"the rate of a range that is not 16 kHz",
         {2, 44100, SampleFormat::f32},
         {{1, 16000, 16000, SampleFormat::f32}, {2, 48000, 48000, SampleFormat::i16}},
         48000,
         InputConfig{2, 48000, SampleFormat::i16}},
        {"no range, but the default rate",
         {2, 48000, SampleFormat::f32},
         {},
         48000,
         InputConfig{1, 48000, SampleFormat::f32}},
        {"nothing listed: tried at the rate",
         {2, 44100, SampleFormat::i16},
         {},
         16000,
         InputConfig{1, 16000, SampleFormat::i16}},
        {"neither a range nor the default",
         {2, 44100, SampleFormat::f32},
         {{1, 16000, 16000, SampleFormat::f32}},
         48000,
         std::nullopt},
    };
    // A fresh fake for each case keeps the recorded configuration and stream state of one start
    // out of the next.
    for (const auto& c : cases) {
        FakeAudio audio;
        audio.script->default_config = c.default_config;
        audio.script->ranges = c.ranges;
        auto capture = AudioCapture::start_at(audio.host(), c.rate);
        if (!c.built) {
            ASSERT_FALSE(capture) << c.what;
            EXPECT_EQ(capture.error().outermost(), rate_not_offered) << c.what;
            EXPECT_FALSE(audio.script->stream_alive) << c.what;
            // A refused start holds an error and no capture, so the checks below, which
            // dereference it, must be skipped.
            continue;
        }
        ASSERT_TRUE(capture) << c.what << ": " << capture.error().full();
        EXPECT_EQ((*capture)->sample_rate(), c.rate) << c.what;
        EXPECT_EQ(audio.script->built, c.built) << c.what;
    }
}

TEST(Capture, StartFailuresCarryTheirFrenchMessages) {
    struct Case {
        // Changes one thing in a script that would otherwise start, so the message can only come
        // from that step.
        std::function<void(FakeAudio::Script&)> setup;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](auto& s) { s.has_device = false; }, "aucun micro par défaut"},
        {[](auto& s) { s.default_config.reset(); }, "config micro par défaut"},
        {[](auto& s) { s.ranges.reset(); }, "énumération des configs"},
        {[](auto& s) { s.ranges = std::vector<InputConfigRange>{{1, 16000, 16000, SampleFormat::i32}}; },
         "format micro non supporté: I32"},
        {[](auto& s) { s.build_error = "Invalid device"; }, "Invalid device"},
        {[](auto& s) { s.start_error = "Device unavailable"; }, "Device unavailable"},
    };
    for (const auto& c : cases) {
        FakeAudio audio;
        c.setup(*audio.script);
        auto capture = AudioCapture::start(audio.host());
        ASSERT_FALSE(capture) << c.message;
        EXPECT_EQ(capture.error().outermost(), c.message);
        // Matters most for the start error, where a stream may already have been built and has to
        // be released.
        EXPECT_FALSE(audio.script->stream_alive) << c.message;
    }
}

TEST(Capture, ConvertsEachFormatToFloat) {
    FakeAudio i16;
    i16.script->ranges = std::vector<InputConfigRange>{{1, 16000, 16000, SampleFormat::i16}};
    auto capture = AudioCapture::start(i16.host());
    ASSERT_TRUE(capture) << capture.error().full();
    EXPECT_EQ((*capture)->sample_rate(), 16000U);
    EXPECT_TRUE((*capture)->drain().empty());
    // Signed samples are divided by 32768, so -32768 gives exactly -1 and 32767 stays just below
    // 1. The second argument counts frames, which equals the sample count only for mono.
    i16.deliver(std::vector<std::int16_t>{-32768, 0, 16384, 32767}, 4);
    EXPECT_THAT((*capture)->drain(), ElementsAre(-1.0F, 0.0F, 0.5F, 32767.0F / 32768.0F));

    FakeAudio u16;
    u16.script->ranges = std::vector<InputConfigRange>{{1, 16000, 16000, SampleFormat::u16}};
    auto unsigned_capture = AudioCapture::start(u16.host());
    ASSERT_TRUE(unsigned_capture);
    // Unsigned samples are centred on 32768 before scaling: 49152 - 32768 = 16384, and 16384 /
    // 32768 = 0.5.
    u16.deliver(std::vector<std::uint16_t>{0, 32768, 49152}, 3);
    EXPECT_THAT((*unsigned_capture)->drain(), ElementsAre(-1.0F, 0.0F, 0.5F));
}

TEST(Capture, SeveralChannelsAreMixedToMonoAndTheDefaultRateIsKept) {
    FakeAudio audio;
    audio.script->default_config = InputConfig{2, 44100, SampleFormat::f32};
    audio.script->ranges = std::vector<InputConfigRange>{{2, 16000, 16000, SampleFormat::f32}};
    auto capture = AudioCapture::start(audio.host());
    ASSERT_TRUE(capture);
    EXPECT_EQ(audio.script->built->channels, 2);
    // Three frames of two interleaved samples, each averaged into one: (0.5 + 0.25) / 2 = 0.375.
    audio.deliver(std::vector<float>{0.5F, 0.25F, -1.0F, 1.0F, 0.0F, -0.5F}, 3);
    EXPECT_THAT((*capture)->drain(), ElementsAre(0.375F, 0.0F, -0.25F));

    FakeAudio no_16k;
    no_16k.script->default_config = InputConfig{2, 44100, SampleFormat::f32};
    auto fallback = AudioCapture::start(no_16k.host());
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)->sample_rate(), 44100U);
    // The device's two channels are not kept in the fallback; the stream is opened as mono at the
    // default rate and format.
    EXPECT_EQ(no_16k.script->built, (InputConfig{1, 44100, SampleFormat::f32}));
}

TEST(Capture, AFullRingKeepsTheFirstSamplesAndDropsTheRest) {
    FakeAudio audio;
    audio.script->ranges = std::vector<InputConfigRange>{{1, 16000, 16000, SampleFormat::f32}};
    auto capture = AudioCapture::start(audio.host());
    ASSERT_TRUE(capture);
    std::vector<float> buffer(1000);
    // Nothing is drained inside the loop, so at least 5000 samples arrive after the ring is full.
    for (std::size_t pushed = 0; pushed < ring_capacity + 5000; pushed += buffer.size()) {
        // Each sample carries its own position in the stream, so a gap, a reordering or an
        // overwritten start would show in the comparison below.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(pushed + i);
        audio.deliver(buffer, buffer.size());
    }
    EXPECT_TRUE((*capture)->overflowed());
    const auto samples = (*capture)->drain();
    ASSERT_EQ(samples.size(), ring_capacity);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], static_cast<float>(i));
    EXPECT_TRUE((*capture)->drain().empty());
    // Draining frees the ring, so a capture that has overflowed goes on taking new samples.
    audio.deliver(std::vector<float>{7.0F}, 1);
    EXPECT_THAT((*capture)->drain(), ElementsAre(7.0F));
}

TEST(Capture, StreamErrorsAreKeptForThePumpAndTheStreamStopsWithTheCapture) {
    FakeAudio audio;
    auto capture = AudioCapture::start(audio.host());
    ASSERT_TRUE(capture);
    audio.fail_stream("device unplugged");
    EXPECT_EQ((*capture)->take_error(), "device unplugged");
    // Taking the error clears it, so one fault is reported once.
    EXPECT_FALSE((*capture)->take_error());
    // Resets the pointer held inside the start result, which destroys the capture; the script
    // outlives it and can still be asked about the stream.
    capture->reset();
    EXPECT_FALSE(audio.script->stream_alive);
}

}  // namespace
}  // namespace varnel::audio
