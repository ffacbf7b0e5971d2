// The history's search at practice scale: an encrypted database holding
// 10 000 finished consultations with French reports, searched the ways a
// doctor does (a patient reference, its start, a common or a rare word, with
// or without accents, the first letters of a word, nothing found). Prints the
// median, 95th percentile and worst time per search, and what a report write
// costs with the search index kept in step. Run with bench/run-search.sh
// (Release build); the target is at most 20 ms per search.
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

#include "storage/db.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;
namespace repository = storage::repository;

constexpr int consultation_count = 10'000;
constexpr int runs_per_query = 200;

std::array<std::uint8_t, 32> bench_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return key;
}

template <std::size_t N>
const char* pick(std::mt19937& random, const std::array<const char*, N>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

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
storage::Connection build_database(const std::filesystem::path& path) {
    auto connection = storage::db::open(path, bench_key());
    if (!connection) {
        std::fprintf(stderr, "open: %s\n", connection.error().full().c_str());
        std::exit(1);
    }
    std::mt19937 random(2403);
    const auto start = *time::parse_rfc3339("2022-01-03T08:00:00+00:00");
    if (!storage::execute_batch(*connection, "BEGIN")) std::abort();
    for (int i = 0; i < consultation_count; ++i) {
        char reference[16];
        std::snprintf(reference, sizeof reference, "MR-%04d",
                      static_cast<int>(random() % 3000) + 1000);
        const repository::consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = start + std::chrono::minutes(25 * i + static_cast<int>(random() % 10)),
            .ended_at = std::nullopt,
            .patient_ref = std::string(reference),
            .motif = std::string(pick(random, reasons)),
            .consent_given = true,
            .state = storage::ConsultationState::review,
        };
        if (!repository::consultations::insert(*connection, consultation)) std::abort();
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
    return std::move(*connection);
}

struct Figures {
    double median_ms = 0;
    double p95_ms = 0;
    double worst_ms = 0;
};

Figures figures(std::vector<double> samples) {
    std::ranges::sort(samples);
    const auto at = [&](double share) {
        return samples[std::min(
            samples.size() - 1,
            static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
    };
    return {at(0.5), at(0.95), samples.back()};
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // "--incremental": leave the index as the writes built it, without timing
    // a rebuild at the first start after the update.
    const bool rebuild = !(argc > 1 && std::string_view(argv[1]) == "--incremental");
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnel-search-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path dir(pattern);
    const auto path = dir / "varnel.db";

    const auto build_start = Clock::now();
    auto connection = build_database(path);
    std::printf("database: %d consultations with reports, %.1f MB encrypted, built in %.1f s\n",
                consultation_count, static_cast<double>(std::filesystem::file_size(path)) / 1e6,
                milliseconds_since(build_start) / 1000);

    // The first start after the update that brings the search: the index is
    // built from the stored consultations while the database opens.
    if (rebuild && !storage::execute_batch(
                       connection,
                       "DROP TABLE consultation_search; DROP TABLE consultation_search_keys;"
                       "DELETE FROM _migrations WHERE idx = 6;")) {
        return 1;
    }
    connection = {};
    if (rebuild) {
        const auto upgrade_start = Clock::now();
        auto upgraded = storage::db::open(path, bench_key());
        if (!upgraded) return 1;
        std::printf("first start after the update (index built): %.0f ms\n",
                    milliseconds_since(upgrade_start));
    }

    // Then a connection opened afresh, as at any start of the app.
    auto reopened = storage::db::open(path, bench_key());
    if (!reopened) return 1;
    connection = std::move(*reopened);

    struct Query {
        const char* label;
        const char* typed;
        std::int64_t limit;
    };
    const std::vector<Query> queries = {
        {"patient reference", "MR-2403", 20},    {"start of a reference", "MR-24", 20},
        {"first letter typed", "d", 20},         {"two letters", "di", 20},
        {"word without accents", "diabete", 20}, {"common word, 3rd page", "toux", 60},
        {"two words", "douleur thoracique", 20}, {"rare word, report only", "retinographie", 20},
        {"ligature typed as oe", "oedeme", 20},  {"quote and percent", "\"7,4 %\"", 20},
        {"nothing found", "pneumothorax", 20},
    };

    std::printf("\n%-26s %-22s %6s %9s %9s %9s %9s\n", "search", "typed", "rows", "first ms",
                "median", "p95", "worst");
    bool within_target = true;
    for (const auto& query : queries) {
        std::vector<double> samples;
        std::size_t rows = 0;
        double first = 0;
        for (int run = 0; run < runs_per_query + 1; ++run) {
            const auto start = Clock::now();
            auto hits = repository::consultations::search(connection, query.typed, query.limit, 0);
            const double elapsed = milliseconds_since(start);
            if (!hits) {
                std::fprintf(stderr, "search %s: %s\n", query.typed, hits.error().full().c_str());
                return 1;
            }
            rows = hits->size();
            if (run == 0)
                first = elapsed;
            else
                samples.push_back(elapsed);
        }
        const auto measured = figures(samples);
        within_target = within_target && measured.p95_ms <= 20.0;
        std::printf("%-26s %-22s %6zu %9.2f %9.2f %9.2f %9.2f\n", query.label, query.typed, rows,
                    first, measured.median_ms, measured.p95_ms, measured.worst_ms);
    }

    // What keeping the index in step adds to saving the doctor's corrections:
    // the same edits with the index's trigger, then without it.
    std::vector<Uuid> edited_ids;
    auto ids = storage::query(connection, "SELECT consultation_id FROM compte_rendus LIMIT 200");
    if (!ids) return 1;
    while (ids->step().value_or(false)) {
        const auto id = Uuid::parse(ids->text(0).value_or(""));
        if (!id) return 1;
        edited_ids.push_back(*id);
    }
    const auto time_edits = [&] {
        std::vector<double> writes;
        std::mt19937 random(7);
        for (const auto& id : edited_ids) {
            const storage::CompteRenduStructured edited{
                .motif = pick(random, reasons),
                .antecedents = pick(random, histories),
                .hma = pick(random, stories),
                .examen = pick(random, examinations),
                .conclusion_plan = pick(random, plans),
            };
            const auto start = Clock::now();
            if (!repository::compte_rendus::update_sections(connection, id, edited)) std::abort();
            writes.push_back(milliseconds_since(start));
        }
        return figures(writes);
    };
    const auto with_index = time_edits();
    if (!storage::execute_batch(connection, "DROP TRIGGER consultation_search_report_after_update"))
        return 1;
    const auto without_index = time_edits();
    std::printf(
        "\nreport edit saved (one commit each), median / p95 / worst:\n"
        "  index kept in step  %6.2f %6.2f %6.2f ms\n"
        "  without the index   %6.2f %6.2f %6.2f ms\n",
        with_index.median_ms, with_index.p95_ms, with_index.worst_ms, without_index.median_ms,
        without_index.p95_ms, without_index.worst_ms);
    std::printf("target (p95 <= 20 ms per search): %s\n", within_target ? "met" : "NOT met");

    connection = {};
    std::filesystem::remove_all(dir);
    return within_target ? 0 : 2;
}
