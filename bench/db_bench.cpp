// Database figures that the app's responsiveness depends on: opening the
// encrypted database at start, and the two queries behind the home screen.
// Run with bench/run.sh (Release build).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "storage/db.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/pending_cr.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

using namespace varnel;

// Times the opening of an encrypted database and two read queries against generated files of 1,000
// to 100,000 consultations. Each benchmark asks database_with for a file of its size; the first
// request builds it under bench_dir and later ones reuse the cached path, so building stays
// outside the timed loops. Every open goes through bench_key, which must return the same bytes on
// each call, or a file built earlier could not be read again. main deletes the directory once the
// benchmarks have run.
std::array<std::uint8_t, 32> bench_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return key;
}

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and
        // ends up holding the final path.
        std::string pattern = (std::filesystem::temp_directory_path() / "varnel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// A database holding `count` finished consultations, one in three with a
// report and one in ten queued for generation, as years of practice would.
const std::filesystem::path& database_with(std::int64_t count) {
    static std::map<std::int64_t, std::filesystem::path> made;
    // Google Benchmark may call a function several times for one size while it settles on an
    // iteration count; the cache makes those calls cheap. The returned references stay valid
    // because std::map nodes do not move when other sizes are added.
    if (auto found = made.find(count); found != made.end()) return found->second;

    const auto path = bench_dir() / ("varnel-" + std::to_string(count) + ".db");
    auto connection = storage::db::open(path, bench_key());
    if (!connection) std::abort();
    // One transaction surrounds all rows: otherwise each INSERT would commit by itself and the
    // largest database would take far longer to build.
    if (!storage::execute_batch(*connection, "BEGIN")) std::abort();
    const auto start = *time::parse_rfc3339("2020-01-01T08:00:00+00:00");
    for (std::int64_t i = 0; i < count; ++i) {
        const auto id = Uuid::new_v4().to_string();
        // Starts are 20 minutes apart, so i = 3 begins at 09:00 on the first day. The value is
        // bound once as ?2 and fills both started_at and ended_at.
        const auto started = time::to_rfc3339(start + std::chrono::minutes(20 * i));
        bool ok = storage::execute(*connection,
                                   "INSERT INTO consultations (id, started_at, ended_at, patient_ref, motif, "
                                   "consent_given, state) VALUES (?1, ?2, ?2, 'P-123', 'toux', 1, 'review')",
                                   id, started)
                      .has_value();
        // For a count of 1,000 this holds for i = 0, 3, ... 999, giving 334 reports; the test on
        // 10 below gives 100 queued rows. Multiples of 30 get both.
        if (i % 3 == 0) {
            ok = ok && storage::execute(*connection,
                                        "INSERT INTO compte_rendus (id, consultation_id, sections_json, "
                                        "model_used, generated_at) VALUES (?1, ?2, ?3, 'm', ?4)",
                                        Uuid::new_v4().to_string(), id,
                                        std::string(1500, 'x'), started)
                           .has_value();
        }
        if (i % 10 == 0) {
            ok = ok && storage::execute(*connection,
                                        "INSERT INTO pending_cr (id, consultation_id, queued_at) "
                                        "VALUES (?1, ?2, ?3)",
                                        Uuid::new_v4().to_string(), id, started)
                           .has_value();
        }
        if (!ok) std::abort();
    }
    if (!storage::execute_batch(*connection, "COMMIT")) std::abort();
    return made.emplace(count, path).first->second;
}

// Start-up cost of the database: open, key, cipher settings, check query,
// migration bookkeeping.
void BM_OpenDatabase(benchmark::State& state) {
    const auto& path = database_with(state.range(0));
    for (auto _ : state) {
        auto connection = storage::db::open(path, bench_key());
        if (!connection) state.SkipWithError(connection.error().full().c_str());
        benchmark::DoNotOptimize(connection);
    }
}
BENCHMARK(BM_OpenDatabase)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ListRecent20(benchmark::State& state) {
    // Opened before the loop, so the figure covers the query alone.
    auto connection = storage::db::open(database_with(state.range(0)), bench_key());
    if (!connection) std::abort();
    for (auto _ : state) {
        auto recent = storage::repository::consultations::list_recent(*connection, 20);
        // The smallest size registered is 1,000 consultations, so a result of any length but 20
        // marks the run as failed.
        if (!recent || recent->size() != 20) state.SkipWithError("list_recent");
        benchmark::DoNotOptimize(recent);
    }
}
BENCHMARK(BM_ListRecent20)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_CountPending(benchmark::State& state) {
    auto connection = storage::db::open(database_with(state.range(0)), bench_key());
    if (!connection) std::abort();
    for (auto _ : state) {
        auto count = storage::repository::pending_cr::count_pending(*connection);
        if (!count) state.SkipWithError("count_pending");
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_CountPending)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(bench_dir());
    return 0;
}
