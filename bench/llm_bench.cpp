// Figures of the report path that do not depend on the model's speed:
//  - building a request and reading a 2,048-token answer (target ≤ 1 ms);
//  - our time per chat request against the same POST made by the curl
//    command line to the same local server (target: ratio ≤ 1.1).
// Run with bench/llm_run.sh (Release build).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include "llm/client.hpp"
#include "llm/prompt.hpp"
#include "llm/schema.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

// Measures the client's own share of a report request in two ways. The registered benchmark works
// in memory: it builds the request, then unwraps and parses a canned answer. compare_with_curl
// then sends real HTTP to a local test server, first through LlmClient::chat and then through curl
// processes started by run_curl, and prints the times per request and their ratio. Both parts use
// the same generated transcript and answer, and main runs the comparison last, after the benchmark
// library has shut down. environ is declared here because posix_spawnp needs it to give curl this
// process's environment.
extern char** environ;

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

// About ten minutes of consultation.
std::string transcript() {
    std::string text;
    // size() counts bytes, not characters: the passage takes 161 bytes in UTF-8, so the loop stops
    // after 56 copies, at 9,016 bytes.
    while (text.size() < 9'000) {
        text +=
            "Le patient rapporte une toux sèche depuis cinq jours, sans fièvre, avec une gêne "
            "respiratoire à l'effort. Pas d'antécédent notable, pas d'allergie connue. ";
    }
    return text;
}

// A report answer of about 2,048 tokens (some 8,000 characters of French),
// inside a chat-completions body as the provider sends it.
std::string long_answer_body() {
    std::string section;
    // Each copy is 66 bytes, so a section ends at 25 copies or 1,650 bytes, and the five sections
    // together come to 8,250 bytes.
    while (section.size() < 1'600)
        section += "Le patient présente une toux sèche évoluant depuis cinq jours. ";
    // ordered_json keeps the sections in the order written here, where plain json would sort the
    // keys. The report is dumped to a string because it travels as the text of "content": JSON
    // inside JSON, which the benchmark has to parse in two stages.
    const std::string report = nlohmann::ordered_json{
        {"motif", section},
        {"antecedents", section},
        {"hma", section},
        {"examen", section},
        {"conclusion_plan",
         section}}.dump();
    return nlohmann::json{
        {"id", "chatcmpl-bench"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", report}}}}}},
        {"usage", {{"prompt_tokens", 2500}, {"completion_tokens", 2048}}}}
        .dump();
}

llm::Provider bench_provider(const std::string& base) {
    return llm::Provider{llm::Provider::Ovh{base, "bench-key", "Mistral-Nemo-Instruct-2407"}};
}

void BM_BuildRequestAndParseAnswer(benchmark::State& state) {
    const auto provider = bench_provider("https://llm.example/v1");
    const std::string text = transcript();
    const std::string body = long_answer_body();
    for (auto _ : state) {
        // The messages are rebuilt in every iteration, so assembling the prompt counts as part of
        // the request's cost.
        const std::vector<llm::ChatMessage> messages = {
            {"system", std::string(llm::prompt::SYSTEM_PROMPT)},
            {"user", llm::prompt::user_prompt_full_report(text)}};
        auto request = llm::build_request_body(provider, messages, 0.2f, true);
        auto reply = llm::parse_chat_response(body);
        auto report = llm::parse_llm_output(reply->content);
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_BuildRequestAndParseAnswer)->Unit(benchmark::kMicrosecond);

// Runs the curl command line once with these arguments; its wall time.
Clock::duration run_curl(std::vector<std::string> arguments) {
    // argv holds pointers into the strings of `arguments`, which is this function's own copy and
    // must not change until the process is started. The list ends with a null pointer, as exec
    // requires.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp returns an error number instead of setting errno. With no file actions given,
    // curl inherits our standard streams, so its error messages reach the terminal.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fputs("curl introuvable\n", stderr);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A curl that was killed or returned an error would give a meaningless time, so the whole run
    // stops.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fputs("curl a échoué\n", stderr);
        std::exit(1);
    }
    return Clock::now() - start;
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void compare_with_curl() {
    constexpr int requests = 200;
    test_support::HttpTestServer server;
    test_support::HttpResponse answer;
    answer.body = long_answer_body();
    server.always(answer);
    const std::string base = server.origin() + "/v1";

    auto client = llm::LlmClient::create(bench_provider(base), {});
    if (!client) std::exit(1);
    const std::vector<llm::ChatMessage> messages = {
        {"system", std::string(llm::prompt::SYSTEM_PROMPT)},
        {"user", llm::prompt::user_prompt_full_report(transcript())}};
    // Built with the same messages, temperature and flag as the chat calls below, so that curl
    // posts a comparable body.
    const std::string body = llm::build_request_body((*client)->provider(), messages, 0.2f, true);

    test_support::TempDir dir;
    const auto body_file = dir / "body.json";
    std::ofstream(body_file, std::ios::binary) << body;

    // Warm both paths once (page cache, first connection).
    if (!(*client)->chat(messages, 0.2f, true)) std::exit(1);
    // --data-binary makes the request a POST and sends the file byte for byte; the plain -d form
    // would strip line breaks. The URL must stay last, because the list for many requests is
    // derived by dropping the final element.
    std::vector<std::string> once = {"curl",
                                     "-sS",
                                     "-o",
                                     "/dev/null",
                                     "-H",
                                     "Content-Type: application/json",
                                     "-H",
                                     "Authorization: Bearer bench-key",
                                     "--data-binary",
                                     "@" + body_file.string(),
                                     base + "/chat/completions"};
    (void)run_curl(once);

    const auto ours_start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        if (!(*client)->chat(messages, 0.2f, true)) std::exit(1);
    }
    const double ours = milliseconds(Clock::now() - ours_start) / requests;

    // One curl process posting the same body `requests` times.
    std::vector<std::string> many(once.begin(), once.end() - 1);
    many.erase(many.begin() + 2, many.begin() + 4);  // "-o /dev/null" applies to one URL only
    // The option and its value go right after the program name, so "curl -sS ..." becomes "curl
    // --output-dir DIR -sS ...".
    many.insert(many.begin() + 1, "--output-dir");
    many.insert(many.begin() + 2, dir.path.string());
    for (int i = 0; i < requests; ++i) {
        // curl pairs each -o with one URL, so the pair is repeated for every request. All answers
        // overwrite the same file in the temporary directory.
        many.push_back("-o");
        many.push_back("answer.json");
        many.push_back(base + "/chat/completions");
    }
    // The single process start is spread over all requests: a start of 10 ms would add 0.05 ms to
    // each of the 200.
    const double curl_many = milliseconds(run_curl(many)) / requests;

    double curl_single = 0;
    constexpr int single_runs = 20;
    // Here every request pays for a process start and a new connection. The figure is printed for
    // information and does not enter the ratio.
    for (int i = 0; i < single_runs; ++i) curl_single += milliseconds(run_curl(once));
    curl_single /= single_runs;

    std::printf(
        "\nRequête de chat vers un serveur local (%d requêtes, corps %zu octets, réponse %zu "
        "octets)\n",
        requests, body.size(), answer.body.size());
    std::printf("  LlmClient::chat (requête + lecture + analyse)   : %.3f ms/requête\n", ours);
    std::printf("  curl, un processus pour %d requêtes             : %.3f ms/requête\n", requests,
                curl_many);
    std::printf("  curl, un processus par requête                  : %.3f ms/requête\n",
                curl_single);
    // Below 1 means the client is faster than curl: 0.55 ms against 0.50 ms would print 1.10.
    std::printf("  rapport LlmClient / curl (même processus)       : %.2f (objectif ≤ 1,1)\n",
                ours / curl_many);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_with_curl();
    return 0;
}
