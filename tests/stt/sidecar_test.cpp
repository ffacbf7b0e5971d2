/*
 * Exercises the link to a transcription engine that runs as a child process, first the wire format
 * alone and then live processes. Commands are turned into one-line JSON by to_wire, and lines from
 * the engine become events through parse_event, with no process involved. The remaining tests
 * spawn an engine, write commands with send and take events or a disconnection from receive, each
 * with a time limit. They cover lines split across writes, bad or oversized lines, a dead or stuck
 * engine, and the release of the child. The scripted engine reads its mode from the environment,
 * so a test sets that before it spawns.
 */
#include "stt/sidecar.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/words.hpp"
#include "support/engine_env.hpp"
#include "util/base64.hpp"
#include "support/temp_dir.hpp"
#include "util/logging.hpp"

namespace varnel::stt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::EngineEnv;

TEST(SidecarWire, CommandsHaveTheirExactLineForm) {
    // Whole strings are compared, so key order and the absence of spaces are part of the contract.
    // The chunk_seq 18446744073709551615 is 2^64-1: a detour through a double would round it to
    // 18446744073709551616, and a signed 64-bit type could not hold it.
    const std::vector<std::pair<SidecarCommand, std::string>> cases = {
        {Ping{}, R"({"cmd":"ping"})"},
        {Finalize{"0b5c0f5e-2f43-4b8e-9a52-3d7c5c1f2a10", 2},
         R"({"cmd":"finalize","session_id":"0b5c0f5e-2f43-4b8e-9a52-3d7c5c1f2a10","run":2})"},
        {TranscribeChunk{"s", "AAAAAA==", 16000, 18446744073709551615ULL, 7},
         R"({"cmd":"transcribe_chunk","session_id":"s","pcm_b64":"AAAAAA==",)"
         R"("source_sample_rate":16000,"chunk_seq":18446744073709551615,"run":7})"},
        {Close{"s", 3}, R"({"cmd":"close","session_id":"s","run":3})"},
    };
    for (const auto& [command, line] : cases) EXPECT_EQ(to_wire(command), line);
}

TEST(SidecarWire, EventsParseWhateverTheKeyOrder) {
    // The first case puts `type` last, so the kind of event can't be decided from the first key.
    // Unknown fields are ignored even when nested, an integer is accepted as confidence, and
    // surrounding spaces or a trailing \r do no harm. Fields absent from a line must equal the
    // defaults of the expected struct. The confidences 0.5, 1 and -0.25 are exact in binary, so
    // plain equality holds.
    const std::vector<std::pair<std::string, SidecarEvent>> cases = {
        {R"({"session_id":"s","text":"bonjour","confidence":0.5,"chunk_seq":3,"type":"partial"})",
         Partial{"s", "bonjour", 0.5F, 3}},
        {R"({"type":"pong","extra":{"nested":[1,2]}})", Pong{}},
        {R"(  {"type":"final","session_id":"s","text":"","confidence":1}  )", Final{"s", "", 1.0F}},
        {R"({"message":"modèle absent","type":"error"})", EngineError{"modèle absent"}},
        // Errors, partials and finals name the run they answer; a partial says how far its text is final.
        {R"({"message":"chunk 4 refusé","type":"error","session_id":"s","run":2,"chunk_seq":4})",
         EngineError{"chunk 4 refusé", "s", 2, 4}},
        {R"({"type":"partial","session_id":"s","run":5,"text":"t","confidence":1,"chunk_seq":2,"committed":96000})",
         Partial{"s", "t", 1.0F, 2, 5, 96000}},
        {R"({"type":"final","session_id":"s","run":5,"text":"t","confidence":1})", Final{"s", "t", 1.0F, 5}},
        {"{\"type\":\"partial\",\"session_id\":\"s\",\"text\":\"t\",\"confidence\":-2.5e-1,"
         "\"chunk_seq\":0}\r",
         Partial{"s", "t", -0.25F, 0}},
    };
    for (const auto& [line, expected] : cases) {
        auto parsed = parse_event(line);
        ASSERT_TRUE(parsed) << line << " → " << parsed.error().outermost();
        EXPECT_EQ(*parsed, expected) << line;
    }
}

TEST(SidecarWire, BadEventsAreRefusedWithoutQuotingTheLine) {
    // A whole number written as 1.0 is still refused for chunk_seq, and a repeated key is an error
    // rather than the last one winning. In the final case the huge number sits in an unknown
    // field, so the range rule holds even for values that would otherwise be ignored. 9e999 is far
    // above the largest double, about 1.8e308.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"partial","session_id":"s","text":"secret","chunk_seq":1})",
         "missing field `confidence`"},
        {R"({"type":"final","session_id":"s","text":"secret","text":"b","confidence":1})",
         "duplicate field `text`"},
        {R"({"type":"pong","type":"pong"})", "duplicate field `type`"},
        {R"({"type":"partial","session_id":"s","text":"secret","confidence":1,"chunk_seq":-1})",
         "non-negative integer"},
        {R"({"type":"partial","session_id":"s","text":"secret","confidence":1,"chunk_seq":1.0})",
         "non-negative integer"},
        {R"({"type":"partial","session_id":"s","text":7,"confidence":1,"chunk_seq":1})",
         "invalid type for `text`"},
        {R"({"type":"bonjour"})", "unknown variant"},
        {R"({"text":"secret"})", "missing field `type`"},
        {R"(["secret"])", "expected a JSON object"},
        {"    ", "parse error"},
        {R"({"type":"pong"} {"type":"pong"})", "parse error"},
        {R"({"type":"final","text":"secret médical)", "parse error"},
        {R"(secretword)", "parse error"},
        // Numbers beyond a double, in a known or an unknown field.
        {R"({"type":"final","session_id":"s","text":"secret","confidence":9e999})",
         "number out of range"},
        {R"({"type":"pong","secret":-77777777777e2222282222})", "number out of range"},
    };
    for (const auto& [line, message] : cases) {
        auto parsed = parse_event(line);
        ASSERT_FALSE(parsed) << line;
        EXPECT_THAT(parsed.error().outermost(), HasSubstr(message)) << line;
        // The outermost message is checked for its wording, but the search for leaked text covers
        // the full error chain. Parse failures are logged, as the replay test below shows, so a
        // quoted fragment in any inner cause would put spoken text in the log.
        EXPECT_THAT(parsed.error().full(), Not(HasSubstr("secret"))) << line;
    }
}

TEST(SidecarWire, DebugFormLeavesOutTheText) {
    // Only the length of the text is shown: "douleur thoracique" is 7 + 1 + 10 = 18.
    EXPECT_EQ(describe(Final{"s", "douleur thoracique", 0.75F, 3}),
              "Final { session_id: s, run: 3, text_len: 18, confidence: 0.75 }");
}

struct SidecarProcess : ::testing::Test {
    EngineEnv env;

    // Runs before each fixture test, and SidecarLines calls install again, so it has to succeed
    // when repeated in one process. A failed assertion here skips the test body.
    void SetUp() override { ASSERT_TRUE(logging::install(std::nullopt)); }

    std::shared_ptr<Sidecar> start(Sidecar::Options options = {}) {
        auto sidecar = Sidecar::spawn(env.python(), env.script(), options);
        // ASSERT macros can't be used in a function that returns a value, so the failure is
        // recorded and a null pointer returned. Callers must check it before they dereference.
        if (!sidecar) {
            ADD_FAILURE() << sidecar.error().full();
            return nullptr;
        }
        // The local result gives up its reference on return, which leaves the caller's pointer as
        // the one the release test can count on.
        return *sidecar;
    }

    // Asks the replaying engine for its next scripted write.
    static void ping(Sidecar& sidecar) { ASSERT_TRUE(sidecar.send(Ping{})); }

    static SidecarEvent next(Sidecar& sidecar) {
        auto received = sidecar.receive(std::chrono::minutes(1));
        if (!received.event) {
            ADD_FAILURE() << "no event (disconnected=" << received.disconnected << ")";
            // A placeholder keeps the empty optional from being dereferenced; the failure is
            // already recorded.
            return EngineError{"none"};
        }
        return *received.event;
    }
};

TEST_F(SidecarProcess, SplitJoinedMalformedAndNonUtf8LinesAreHandledOneByOne) {
    const std::string partial =
        R"({"type":"partial","session_id":"s","text":"un","confidence":0.5,"chunk_seq":0})";
    const std::string malformed = R"({"type":"partial","text":"secret"})";
    const std::string not_utf8 = "{\"type\":\"error\",\"message\":\"\xff\xfe\"}";
    // Each entry is one write, sent on one ping, and the boundaries deliberately don't match line
    // ends. The first stops after 20 characters, inside the key `session_id`; the third holds two
    // whole lines; the last has no newline.
    const std::vector<std::string> writes = {
        partial.substr(0, 20),
        partial.substr(20) + "\n",
        "{\"type\":\"pong\"}\n{\"type\":\"pong\",\"x\":1}\r\n",
        "\n   \n" + malformed + "\n",
        not_utf8 + "\n{\"type\":\"error\",\"message\":\"après\"}\n",
        "{\"type\":\"pong\"",
    };
    nlohmann::json encoded = nlohmann::json::array();
    // Base64 is needed because dump() throws on strings that aren't valid UTF-8, and one write
    // contains the bytes ff fe.
    for (const auto& write : writes) encoded.push_back(base64::encode(write));
    env.set("FAKE_ENGINE_MODE", "replay");
    env.set("FAKE_ENGINE_WRITES", encoded.dump());
    auto sidecar = start();
    ASSERT_TRUE(sidecar);

    // Two pings for one event: the partial is complete only when the second write brings its
    // newline.
    ping(*sidecar);
    ping(*sidecar);
    EXPECT_EQ(next(*sidecar), SidecarEvent(Partial{"s", "un", 0.5F, 0}));
    ping(*sidecar);
    EXPECT_EQ(next(*sidecar), SidecarEvent(Pong{}));
    EXPECT_EQ(next(*sidecar), SidecarEvent(Pong{}));

    // Capture starts before the pings that trigger the bad lines. "après" comes after them in the
    // stream, so once it is received their log entries have been written and the capture can end.
    testing::internal::CaptureStdout();
    ping(*sidecar);
    ping(*sidecar);
    // The malformed line and the invalid UTF-8 line are skipped, the reader goes on.
    EXPECT_EQ(next(*sidecar), SidecarEvent(EngineError{"après"}));
    const std::string log = testing::internal::GetCapturedStdout();
    // The line also lacks confidence and chunk_seq, but the first missing field named is
    // session_id. The log gives the length, 34 here, in place of the content.
    EXPECT_THAT(log, HasSubstr("parse sidecar line: missing field `session_id` | length=" +
                                     std::to_string(malformed.size())));
    EXPECT_THAT(log, HasSubstr("read sidecar stdout: ligne non UTF-8 ignorée (" +
                                     std::to_string(not_utf8.size()) + " octets)"));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
    // An empty line is skipped; a line of spaces is a parse failure.
    EXPECT_THAT(log, HasSubstr("unexpected end of input; expected '[', '{', or a literal | length=3"));

    // A line cut by the engine's exit is not an event.
    ping(*sidecar);
    kill(sidecar->pid(), SIGTERM);
    auto last = sidecar->receive(std::chrono::hours(1));
    EXPECT_FALSE(last.event);
    EXPECT_TRUE(last.disconnected);
}

TEST_F(SidecarProcess, EchoEngineReceivesTheExactSamples) {
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    // 1.0f, -0.5f, 0.25f as little-endian floats, Base64.
    ASSERT_TRUE(sidecar->send(TranscribeChunk{"sess", "AACAPwAAAL8AAIA+", 16000, 4, 9}));
    // Twelve bytes decode to three floats: 1.0 - 0.5 + 0.25 = 0.75. The trailing 4, 9, 3 are
    // chunk_seq, run and the committed position.
    EXPECT_EQ(next(*sidecar), SidecarEvent(Partial{"sess", "n=3 sum=0.750000", 0.5F, 4, 9, 3}));
    ASSERT_TRUE(sidecar->send(Finalize{"sess", 9}));
    EXPECT_EQ(next(*sidecar), SidecarEvent(Final{"sess", "n=3 sum=0.750000", 0.9F, 9}));
    EXPECT_FALSE(sidecar->exited());
}

TEST_F(SidecarProcess, AfterTheEngineDiesReceivesReturnAtOnceAndSendsFail) {
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    ASSERT_EQ(kill(sidecar->pid(), SIGKILL), 0);
    // An hour-long limit would hang the test if the end were not noticed.
    auto received = sidecar->receive(std::chrono::hours(1));
    EXPECT_TRUE(received.disconnected);
    // The process becomes a zombie, its pipes all closed, a moment later.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!sidecar->exited() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(sidecar->exited());
    // Waiting for the exit first matters: while the read end of the pipe is open, a short write
    // could still succeed into its buffer. The error must come back as a result, since an
    // unhandled SIGPIPE would end the test program.
    auto sent = sidecar->send(Finalize{"s"});
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().outermost(), HasSubstr("Broken pipe"));
}

TEST_F(SidecarProcess, AnEngineThatStopsReadingMakesSendsTimeOut) {
    env.set("FAKE_ENGINE_MODE", "hang");
    auto sidecar = start({.write_timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(sidecar);
    // Far more than a pipe holds.
    const TranscribeChunk big{"s", std::string(1 << 20, 'A'), 16000, 0};
    auto sent = sidecar->send(big);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().outermost(), HasSubstr("délai dépassé"));
    // A later send fails too, yet the engine is still running: a write timeout by itself doesn't
    // end the process.
    EXPECT_FALSE(sidecar->send(big));
    EXPECT_FALSE(sidecar->exited());
}

TEST_F(SidecarProcess, ReleasingTheLastReferenceKillsAndReapsTheEngine) {
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    const pid_t pid = sidecar->pid();
    auto borrowed = sidecar;
    sidecar.reset();
    EXPECT_EQ(kill(pid, 0), 0);  // still referenced
    borrowed.reset();
    // Signal 0 only probes for the pid and still succeeds on a zombie. ESRCH therefore shows that
    // the child was waited for, not merely killed.
    EXPECT_NE(kill(pid, 0), 0);  // gone and reaped
    EXPECT_EQ(errno, ESRCH);
}

// An engine gone wrong that writes endless lines: each is refused with a
// clear error as soon as it passes the limit, and the lines after it still
// come through. Plain shell, so any size can be written.
TEST(SidecarLines, OversizedLinesAreRefusedAndTheNextLinesStillArrive) {
    ASSERT_TRUE(logging::install(std::nullopt));
    test_support::TempDir dir;
    const auto script = dir / "engine.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before the shell opens it. The final exec turns the shell itself into sleep, which keeps the
    // output open under the same pid.
    std::ofstream(script) << "head -c 5000000 /dev/zero | tr '\\0' a; echo\n"
                             "echo '{\"type\":\"pong\"}'\n"
                             "head -c 9000000 /dev/zero | tr '\\0' b\n"
                             "printf '\\n{\"type\":\"error\",\"message\":\"fin\"}\\n'\n"
                             "exec sleep 60\n";
    auto sidecar = Sidecar::spawn("/bin/sh", script.string());
    ASSERT_TRUE(sidecar) << sidecar.error().full();
    const SidecarEvent refused =
        EngineError{"ligne du moteur de transcription trop longue (plus de 4 Mio) : ignorée"};
    // One refusal per line, whatever its size: 4 MiB is 4,194,304 bytes, so the 9,000,000-byte
    // line passes the limit more than twice over and still yields a single error.
    const std::vector<SidecarEvent> expected = {refused, Pong{}, refused, EngineError{"fin"}};
    for (const auto& want : expected) {
        auto received = (*sidecar)->receive(std::chrono::minutes(1));
        ASSERT_TRUE(received.event) << "disconnected=" << received.disconnected;
        EXPECT_EQ(*received.event, want) << describe(*received.event);
    }
}

TEST(SidecarSpawn, AMissingProgramIsASpawnError) {
    auto sidecar = Sidecar::spawn("/nonexistent/python", "main.py");
    ASSERT_FALSE(sidecar);
    // A failed program start is reported by spawn itself, not later as a disconnection. The
    // outermost message is the fixed wording, and the system's reason is kept deeper in the chain.
    EXPECT_EQ(sidecar.error().outermost(), platform::words::engine_spawn_failed);
    EXPECT_THAT(sidecar.error().full(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace varnel::stt
