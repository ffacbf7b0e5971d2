// The history's search at practice scale: encrypted databases holding
// 10 000 and 100 000 finished consultations with French reports (two and
// twenty years of a practice), searched the ways a doctor does: a patient
// reference, a few letters, the middle of a word, and long queries of
// common words. Prints the median of 20 runs per search, how long the
// background indexing of an existing history takes, and what the trigram
// index adds to the database. Run with bench/run-search.sh (Release build);
// the targets are at most 10 ms per search at 10 000 consultations and
// 25 ms at 100 000.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/search_indexing.hpp"
#include "storage/db.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/search_index.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;
namespace repository = storage::repository;

// Builds one encrypted database per requested size and times the history's search and index work
// on it. For each size main fills a fresh database, optionally strips its indexes and times their
// background rebuild, reopens the file and runs every query against a target. Only then does it
// measure the trigram index's size and the cost of report edits, since the edits change the
// database and remove a trigger. Connections are released between the stages that open the file
// anew. Setup errors end the program at once, while a missed target is remembered and reported
// through the exit code.
constexpr int runs_per_query = 20;

// Every connection to a generated file, including the compacted copy, is opened with this key, so
// the bytes must not vary between calls. The cast keeps the low eight bits: i = 20 gives 265,
// stored as 9.
std::array<std::uint8_t, 32> bench_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return key;
}

template <std::size_t N>
const char* pick(std::mt19937& random, const std::array<const char*, N>& choices) {
    // uniform_int_distribution includes both bounds, hence N - 1; N itself would read past the end
    // of the array. N must be at least 1.
    return choices[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

// The queries further down depend on the words in these five lists. "pneumothorax" must stay
// absent from all of them, and "rétinographie" must appear in the plans only, or the labels
// "nothing found" and "report only" stop being true.
const std::array<const char*, 14> reasons = {"Toux persistante",
                                             "Diabète de type 2, suivi",
                                             "Douleur thoracique",
                                             "Lombalgie aiguë",
                                             "Renouvellement d'ordonnance",
                                             "Fièvre chez l'enfant",
                                             "Hypertension artérielle",
                                             "Angine",
                                             "Céphalées",
                                             "Vertiges",
                                             "Crise d'asthme",
                                             "Douleur abdominale",
                                             "Certificat de sport",
                                             "Éruption cutanée"};
const std::array<const char*, 8> histories = {
    "Hypertension artérielle traitée par amlodipine.",
    "Diabète de type 2 sous metformine depuis 2019.",
    "Asthme allergique dans l'enfance.",
    "Appendicectomie en 2004. Pas d'allergie connue.",
    "Tabagisme actif à 15 paquets-années.",
    "Hypothyroïdie substituée par lévothyroxine.",
    "Non renseigné.",
    "Dyslipidémie sous atorvastatine, œdème des membres inférieurs sous amlodipine."};
const std::array<const char*, 10> stories = {
    "Toux sèche depuis dix jours, sans fièvre, aggravée la nuit.",
    "Douleur thoracique atypique à l'effort, sans irradiation, cédant au repos.",
    "Lombalgie apparue après le port d'une charge, sans radiculalgie.",
    "Fièvre à 38,9 °C depuis quarante-huit heures avec odynophagie.",
    "Céphalées frontales matinales, sans trouble visuel ni vomissement.",
    "Vertiges rotatoires brefs déclenchés par les changements de position.",
    "Épigastralgies post-prandiales, pas de méléna ni d'hématémèse.",
    "Dyspnée sifflante nocturne, réveils fréquents, usage accru du salbutamol.",
    "Éruption prurigineuse des avant-bras apparue après un nouveau savon.",
    "Pas de plainte nouvelle ; vient pour le suivi trimestriel."};
const std::array<const char*, 10> examinations = {
    "Auscultation cardio-pulmonaire normale. TA 132/84 mmHg, FC 72/min, SpO2 98 %.",
    "Sibilants diffus bilatéraux. Peak-flow à 280 L/min.",
    "Contracture paravertébrale lombaire droite, Lasègue négatif.",
    "Pharynx érythémateux, amygdales hypertrophiées sans exsudat. Adénopathies cervicales "
    "sensibles.",
    "Examen neurologique sans particularité. Fond d'œil non réalisé.",
    "Manœuvre de Dix-Hallpike positive à droite.",
    "Abdomen souple, sensibilité épigastrique, pas de défense.",
    "Plaques érythémato-squameuses des avant-bras, sans surinfection.",
    "Pouls pédieux perçus, monofilament normal, HbA1c à 7,4 %.",
    "Cœur régulier, pas de souffle. Œdème bimalléolaire prenant le godet."};
// Each report joins two plans drawn independently, so a sentence found once in this list appears
// in about 19 % of reports (1 - 0.9 × 0.9). The same sentence can also be drawn twice.
const std::array<const char*, 10> plans = {
    "Paracétamol 1 g jusqu'à trois fois par jour. Réévaluation dans une semaine si persistance.",
    "ECG réalisé : rythme sinusal. Bilan lipidique et épreuve d'effort demandés.",
    "Anti-inflammatoires pendant cinq jours, kinésithérapie, arrêt de travail de trois jours.",
    "Test de diagnostic rapide positif : amoxicilline pendant six jours.",
    "Agenda des céphalées, consultation ophtalmologique.",
    "Manœuvre de Sémont réalisée en consultation, conseils de mobilisation.",
    "IPP pendant quatre semaines, sérologie Helicobacter pylori.",
    "Corticothérapie inhalée, plan d'action écrit, contrôle dans un mois.",
    "Dermocorticoïde de classe 2 pendant dix jours, éviction du savon.",
    "Poursuite du traitement, HbA1c et fonction rénale dans trois mois. Rétinographie à "
    "programmer."};

// The encrypted database, filled through the repositories so that the search
// index is written as in service.
storage::Connection build_database(const std::filesystem::path& path, int consultation_count) {
    auto connection = storage::db::open(path, bench_key());
    if (!connection) {
        std::fprintf(stderr, "open: %s\n", connection.error().full().c_str());
        std::exit(1);
    }
    // A fixed seed makes the drawn references and texts repeat from run to run with the same
    // standard library, so figures can be compared. The ids from Uuid::new_v4 are not covered by
    // it.
    std::mt19937 random(2403);
    const auto start = *time::parse_rfc3339("2022-01-03T08:00:00+00:00");
    // All rows share one transaction. Committing each insert would dominate the build time at
    // 100,000 consultations.
    if (!storage::execute_batch(*connection, "BEGIN")) std::abort();
    for (int i = 0; i < consultation_count; ++i) {
        char reference[16];
        // References run from MR-1000 to MR-3999: seven characters and the terminator, well within
        // 16 bytes. With 3,000 possible values, one reference belongs to about 3 consultations at
        // a size of 10,000 and about 33 at 100,000, more than the 20 rows a search asks for.
        std::snprintf(reference, sizeof reference, "MR-%04d",
                      static_cast<int>(random() % 3000) + 1000);
        // Starts lie 25 minutes apart plus 0 to 9 minutes of jitter, so they keep rising with i,
        // with at least 16 minutes between neighbours. The product is computed in int, which holds
        // up to about 85 million consultations.
        const repository::consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = start + std::chrono::minutes(25 * i + static_cast<int>(random() % 10)),
            .ended_at = std::nullopt,
            .patient_ref = std::string(reference),
            .motif = std::string(pick(random, reasons)),
            .consent_given = true,
            .state = storage::ConsultationState::review,
        };
        // The consultation is written before its report, because the report refers to it by id.
        if (!repository::consultations::insert(*connection, consultation)) std::abort();
        // The reason for the visit is copied from the consultation, so a search for it can match
        // in either record.
        const storage::CompteRenduStructured report{
            .motif = *consultation.motif,
            .antecedents = pick(random, histories),
            .hma = std::string(pick(random, stories)) + " " + pick(random, stories),
            .examen = std::string(pick(random, examinations)) + " " + pick(random, examinations),
            .conclusion_plan = std::string(pick(random, plans)) + " " + pick(random, plans),
        };
        if (!repository::compte_rendus::upsert(*connection, consultation.id, report, "bench-model"))
            std::abort();
    }
    if (!storage::execute_batch(*connection, "COMMIT")) std::abort();
    // The connection is moved out of the result that wraps it, and the caller becomes its owner.
    // main has to release it before the file is opened again for the next stage.
    return std::move(*connection);
}

// Times of one series of writes in milliseconds, as printed by time_report_edits.
struct Figures {
    double median_ms = 0;
    double p95_ms = 0;
    double worst_ms = 0;
};

// Takes its own copy because it sorts. The samples must not be empty: size() - 1 would wrap around
// and back() would have no element.
Figures figures(std::vector<double> samples) {
    std::ranges::sort(samples);
    const auto at = [&](double share) {
        // The rank is share × count, rounded down and capped at the last element. With 200 samples
        // the median is index 100 and p95 is index 190, while the worst is index 199.
        return samples[std::min(
            samples.size() - 1,
            static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
    };
    return {at(0.5), at(0.95), samples.back()};
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
    std::ranges::sort(samples);
    // For an even count this is the upper of the two middle values, not their average: with 20
    // samples it is index 10, the eleventh smallest. There must be at least one sample.
    return samples[samples.size() / 2];
}

// One search to time: `label` is only printed, `typed` goes to the search as the user would enter
// it, and `limit` is the number of rows asked for.
struct Query {
    const char* label;
    const char* typed;
    std::int64_t limit;
};

// The limit of 60 stands for three pages of 20 fetched in one go. The "no match" query uses words
// that all occur in the texts but cannot meet in one consultation: "angine" exists only as a
// reason for the visit, which leaves two stories to cover toux sèche, douleur thoracique,
// lombalgie and vertiges. Changing the text lists can break that.
const std::vector<Query> queries = {
    {"patient reference", "MR-2403", 20},
    {"start of a reference", "MR-24", 20},
    {"first letter typed", "d", 20},
    {"two letters", "di", 20},
    {"middle of a word", "bète", 20},
    {"word without accents", "diabete", 20},
    {"common word", "douleur", 20},
    {"common word, 3rd page", "toux", 60},
    {"two words", "douleur thoracique", 20},
    {"three common words", "douleur thoracique effort", 20},
    {"rare word, report only", "retinographie", 20},
    {"ligature typed as oe", "oedeme", 20},
    {"quote and percent", "\"7,4 %\"", 20},
    {"nothing found", "pneumothorax", 20},
    {"long, 8 words", "toux sèche depuis cinq jours sans fièvre paracétamol", 20},
    {"long, 10 common words",
     "douleur thoracique effort sans irradiation repos ECG rythme sinusal bilan", 20},
    {"long, 10 words, no match",
     "toux sèche fièvre paracétamol douleur thoracique lombalgie vertiges angine asthme", 20},
    {"long, short words", "de la toux et de la fièvre à 38", 20},
};

// Median of `runs_per_query` searches of each query (after one untimed
// run); false when one is over `target_ms`.
bool time_queries(const storage::Connection& connection, double target_ms) {
    std::printf("\n%-26s %-46s %5s %9s\n", "search", "typed", "rows", "median ms");
    bool within = true;
    for (const auto& query : queries) {
        std::vector<double> samples;
        std::size_t rows = 0;
        // One run more than is sampled: run 0 warms the caches and is left out below.
        for (int run = 0; run < runs_per_query + 1; ++run) {
            const auto start = Clock::now();
            auto hits = repository::consultations::search(connection, query.typed, query.limit, 0);
            // The clock is read before the result is inspected, so only the search itself is
            // counted.
            const double elapsed = milliseconds_since(start);
            if (!hits) {
                std::fprintf(stderr, "search %s: %s\n", query.typed, hits.error().full().c_str());
                std::exit(1);
            }
            rows = hits->size();
            if (run > 0) samples.push_back(elapsed);
        }
        const double measured = median(samples);
        // A miss does not stop the loop, so the table always covers the whole list. A median
        // exactly on the target counts as met.
        within = within && measured <= target_ms;
        std::printf("%-26s %-46s %5zu %9.2f%s\n", query.label, query.typed, rows, measured,
                    measured <= target_ms ? "" : "  over target");
    }
    return within;
}

// What the trigram index adds: the database compacted with it, and again
// without it.
void print_trigram_size(const storage::Connection& connection, const std::filesystem::path& dir) {
    const auto with_path = dir / "with.db";
    const auto without_path = dir / "without.db";
    // VACUUM INTO writes a compacted copy and leaves the source as it was. SQLite refuses it
    // inside an open transaction or when the target file already has content, so both names must
    // be unused in `dir`.
    const std::string into = "VACUUM INTO '" + with_path.string() + "'";
    if (!storage::execute_batch(connection, into.c_str())) std::exit(1);
    {
        // The table is dropped in the copy, never in the caller's database, which still needs its
        // index for the edit timings that follow. The scope closes this connection before the file
        // sizes are read.
        auto copy = storage::db::open_keyed(with_path, bench_key());
        if (!copy) std::exit(1);
        const std::string without = "VACUUM INTO '" + without_path.string() + "'";
        // DROP TABLE only marks pages as free and does not shrink the file. The second VACUUM INTO
        // is what makes the saving visible in the file size.
        if (!storage::execute_batch(*copy, "DROP TABLE search_trigrams;") ||
            !storage::execute_batch(*copy, without.c_str())) {
            std::exit(1);
        }
    }
    const auto with_size = std::filesystem::file_size(with_path);
    const auto without_size = std::filesystem::file_size(without_path);
    // Both files are compacted, so the difference is the index and not free space: 100 MB against
    // 60 MB would print 40 MB and 40 %.
    const auto added = with_size - without_size;
    std::printf(
        "trigram index: %.1f MB (%llu bytes), %.1f %% of the database (%.1f MB compacted)\n",
        static_cast<double>(added) / 1e6, static_cast<unsigned long long>(added),
        100.0 * static_cast<double>(added) / static_cast<double>(with_size),
        static_cast<double>(with_size) / 1e6);
    std::filesystem::remove(with_path);
    std::filesystem::remove(without_path);
}

// The first start after the update, for a history indexed by no earlier
// version: opening only creates the indexes, then the background step
// indexes the history batch after batch, as the app does.
void time_background_indexing(const std::filesystem::path& path, std::int64_t batch) {
    {
        // Puts the database back to a state without these indexes. The triggers go first, then the
        // tables, and the deleted _migrations rows make the next storage::db::open run those steps
        // again. The scope ends this connection before the timed open starts.
        auto connection = storage::db::open_keyed(path, bench_key());
        if (!connection ||
            !storage::execute_batch(
                *connection,
                "DROP TRIGGER search_after_insert; DROP TRIGGER search_after_update;"
                "DROP TRIGGER search_after_restart; DROP TRIGGER search_before_delete;"
                "DROP TRIGGER search_report_after_insert; DROP TRIGGER search_report_after_update;"
                "DROP TRIGGER search_report_after_delete;"
                "DROP TABLE search_words; DROP TABLE search_trigrams; DROP TABLE search_keys;"
                "DROP TABLE search_build; DELETE FROM _migrations WHERE idx >= 6;")) {
            std::exit(1);
        }
    }
    const auto open_start = Clock::now();
    auto upgraded = storage::db::open(path, bench_key());
    if (!upgraded) std::exit(1);
    const double open_ms = milliseconds_since(open_start);
    std::vector<double> batches;
    const auto index_start = Clock::now();
    while (true) {
        const auto batch_start = Clock::now();
        // Each call handles one batch and returns true once nothing is left to index. An error
        // ends the program, as a partial time would mean nothing.
        auto finished = storage::search_index::index_next(*upgraded, batch);
        if (!finished) {
            std::fprintf(stderr, "indexing: %s\n", finished.error().full().c_str());
            std::exit(1);
        }
        // Recorded before the exit test, so the last batch counts too and the list has at least
        // one entry, which median and max_element below rely on.
        batches.push_back(milliseconds_since(batch_start));
        if (*finished) break;
    }
    const double indexing_s = milliseconds_since(index_start) / 1000;
    const auto drop_start = Clock::now();
    // Runs only after the new index is complete, and is timed apart from the indexing.
    if (!storage::search_index::drop_previous_index(*upgraded)) std::exit(1);
    const double drop_ms = milliseconds_since(drop_start);
    std::vector<double> steps;
    while (true) {
        const auto step_start = Clock::now();
        // The result is the reverse of index_next's: true means that there was still something to
        // merge, false ends the loop.
        auto merged = storage::search_index::compact_step(*upgraded, 32);
        if (!merged) std::exit(1);
        steps.push_back(milliseconds_since(step_start));
        if (!*merged) break;
    }
    std::printf(
        "first start after the update: database open %.0f ms; background indexing %.1f s "
        "(%zu batches of %lld, median %.0f ms, worst %.0f ms); previous index dropped in %.0f ms; "
        "compacted in %zu steps (worst %.0f ms)\n",
        open_ms, indexing_s, batches.size(), static_cast<long long>(batch), median(batches),
        *std::ranges::max_element(batches), drop_ms, steps.size(),
        *std::ranges::max_element(steps));
}

// What keeping both indexes in step adds to saving the doctor's
// corrections: the same edits with the index triggers, then without them.
void time_report_edits(const storage::Connection& connection) {
    std::vector<Uuid> edited_ids;
    // The ids are collected first, so both passes edit the same reports in the same order and
    // reading them stays outside the timings.
    auto ids = storage::query(connection, "SELECT consultation_id FROM compte_rendus LIMIT 200");
    if (!ids) std::exit(1);
    while (ids->step().value_or(false)) {
        const auto id = Uuid::parse(ids->text(0).value_or(""));
        if (!id) std::exit(1);
        edited_ids.push_back(*id);
    }
    const auto time_edits = [&] {
        std::vector<double> writes;
        // Reseeded on every call, so the second pass draws exactly the same texts as the first and
        // only the trigger differs.
        std::mt19937 random(7);
        for (const auto& id : edited_ids) {
            const storage::CompteRenduStructured edited{
                .motif = pick(random, reasons),
                .antecedents = pick(random, histories),
                .hma = pick(random, stories),
                .examen = pick(random, examinations),
                .conclusion_plan = pick(random, plans),
            };
            // Started after the texts are drawn, so each sample covers the write alone.
            const auto start = Clock::now();
            if (!repository::compte_rendus::update_sections(connection, id, edited)) std::abort();
            writes.push_back(milliseconds_since(start));
        }
        return figures(writes);
    };
    const auto with_index = time_edits();
    // The trigger is not put back, so the indexed pass has to come first, and nothing after this
    // function may count on the index following report edits.
    if (!storage::execute_batch(connection, "DROP TRIGGER search_report_after_update"))
        std::exit(1);
    const auto without_index = time_edits();
    std::printf(
        "report edit saved (one commit each), median / p95 / worst:\n"
        "  indexes kept in step  %6.2f %6.2f %6.2f ms\n"
        "  without the indexes   %6.2f %6.2f %6.2f ms\n",
        with_index.median_ms, with_index.p95_ms, with_index.worst_ms, without_index.median_ms,
        without_index.p95_ms, without_index.worst_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each result appear as soon as it is printed, even when the output goes
    // to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> sizes;
    bool queries_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--queries-only") {
            queries_only = true;
        } else {
            // Every argument other than the flag is taken as a number of consultations, so several
            // sizes can be given and run in that order.
            sizes.push_back(std::atoi(argv[i]));
        }
    }
    if (sizes.empty()) sizes = {10'000, 100'000};

    bool within_target = true;
    for (const int size : sizes) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnel-search-bench-XXXXXX").string();
        // Each size gets a directory of its own, removed at the end of its round, so the databases
        // do not pile up on the disk.
        if (mkdtemp(pattern.data()) == nullptr) return 1;
        const std::filesystem::path dir(pattern);
        const auto path = dir / "varnel.db";

        const auto build_start = Clock::now();
        auto connection = build_database(path, size);
        std::printf("\n=== %d consultations with reports: %.1f MB encrypted, built in %.1f s\n",
                    size, static_cast<double>(std::filesystem::file_size(path)) / 1e6,
                    milliseconds_since(build_start) / 1000);
        // Assigning an empty connection lets go of the database before the next stage opens the
        // same file.
        connection = {};
        // "--queries-only": the searches without the background indexing's timing.
        if (!queries_only) time_background_indexing(path, app::search_indexing::batch_size);

        // A connection opened afresh, as at any start of the app.
        auto reopened = storage::db::open(path, bench_key());
        if (!reopened) return 1;
        connection = std::move(*reopened);
        // Other sizes fall under one of the two targets: 5,000 is held to 10 ms, 50,000 to 25 ms.
        const double target_ms = size <= 10'000 ? 10.0 : 25.0;
        const bool within = time_queries(connection, target_ms);
        // One missed size is enough to fail the run, but the remaining sizes are still measured.
        within_target = within_target && within;
        std::printf("target (median <= %.0f ms per search at %d): %s\n", target_ms, size,
                    within ? "met" : "NOT met");
        // This has to come before the edit timings, which rewrite reports and drop a trigger and
        // would change what is measured here.
        print_trigram_size(connection, dir);
        time_report_edits(connection);

        // The connection is released before its files are deleted.
        connection = {};
        std::filesystem::remove_all(dir);
    }
    // 0 means that every target was met, 2 that at least one was missed; 1 is kept for failures
    // along the way.
    return within_target ? 0 : 2;
}
