#include "storage/repository/consultations.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "storage/repository/rows.hpp"
#include "storage/search_query.hpp"

namespace varnel::storage::repository::consultations {
namespace {

std::optional<std::string> optional_time_text(const std::optional<time::UtcTime>& value) {
    if (!value) return std::nullopt;
    return time::to_rfc3339(*value);
}

// The reason of the latest of the two report audit events when it is a
// failure, for a consultation without report and not queued; the column
// expression shared by both queries that need it (`c` the consultation,
// `cr` its report).
constexpr std::string_view cr_failure_column = R"sql(
    CASE WHEN cr.id IS NULL
              AND NOT EXISTS (SELECT 1 FROM pending_cr p WHERE p.consultation_id = c.id)
         THEN (SELECT CASE a.event WHEN 'cr_generation_failed' THEN COALESCE(a.details_json, '') END
               FROM audit_logs a
               WHERE a.resource_id = c.id
                 AND a.event IN ('cr_generation_failed', 'cr_generation_retried')
               ORDER BY a.at DESC, a.rowid DESC
               LIMIT 1)
    END)sql";

// The excerpt on one line. Sections (joined by line feeds in the index) and
// paragraphs stay apart with " · "; other white space becomes one space.
std::string on_one_line(std::string_view text) {
    std::string line;
    bool space = false;
    bool line_break = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            space = !line.empty();
            line_break = line_break || (space && (c == '\n' || c == '\r'));
            continue;
        }
        if (line_break)
            line += " · ";
        else if (space)
            line += ' ';
        space = false;
        line_break = false;
        line += c;
    }
    return line;
}

// How many words of the report an excerpt shows, at most.
constexpr std::size_t excerpt_words = 16;

// A text as the search reads it: its runs of letters and digits, folded.
struct FoldedText {
    std::string text;
    std::vector<std::string_view> runs;  // into `text`
    std::vector<std::string> folded;

    // The runs point into `text`: a copy would point into the original.
    FoldedText(const FoldedText&) = delete;
    FoldedText& operator=(const FoldedText&) = delete;

    explicit FoldedText(std::string original)
        : text(std::move(original)), runs(search_query::word_runs(text)) {
        folded.reserve(runs.size());
        for (const auto run : runs) folded.push_back(search_query::fold(run));
    }

    // Whether the typed word is found at word `at`: inside it when it is
    // found anywhere, else as consecutive words, the last one by its start.
    [[nodiscard]] bool found_at(const search_query::Piece& piece, std::size_t at) const {
        if (piece.runs.empty() || at + piece.runs.size() > folded.size()) return false;
        if (piece.anywhere) return folded[at].find(piece.runs.front()) != std::string::npos;
        for (std::size_t i = 0; i < piece.runs.size(); ++i) {
            const auto& word = folded[at + i];
            const bool last = i + 1 == piece.runs.size();
            if (last ? !word.starts_with(piece.runs[i]) : word != piece.runs[i]) return false;
        }
        return true;
    }

    [[nodiscard]] bool holds(const search_query::Piece& piece) const {
        for (std::size_t at = 0; at < folded.size(); ++at) {
            if (found_at(piece, at)) return true;
        }
        return false;
    }
};

// A few words of the report around the typed words it holds, on one line,
// with "…" where the report goes on; nothing when it holds none of them. The
// window shows the most different typed words, centred on the first of them.
std::optional<std::string> excerpt(const FoldedText& report,
                                   const std::vector<search_query::Piece>& pieces) {
    // Where each typed word is found: (word position, typed word).
    std::vector<std::pair<std::size_t, std::size_t>> hits;
    for (std::size_t at = 0; at < report.folded.size(); ++at) {
        for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
            if (report.found_at(pieces[piece], at)) hits.emplace_back(at, piece);
        }
    }
    if (hits.empty()) return std::nullopt;

    const std::size_t count = report.runs.size();
    const auto window_start = [&](std::size_t at) {
        const std::size_t centred = at > excerpt_words / 2 - 1 ? at - (excerpt_words / 2 - 1) : 0;
        return std::min(centred, count > excerpt_words ? count - excerpt_words : 0);
    };
    std::size_t best_start = 0;
    std::size_t best_score = 0;
    for (const auto& hit : hits) {
        const std::size_t start = window_start(hit.first);
        std::vector<bool> seen(pieces.size(), false);
        std::size_t score = 0;
        for (const auto& [at, piece] : hits) {
            if (at < start || at >= start + excerpt_words || seen[piece]) continue;
            seen[piece] = true;
            ++score;
        }
        if (score > best_score) {
            best_score = score;
            best_start = start;
        }
    }
    const std::size_t end = std::min(count, best_start + excerpt_words);
    const char* from = report.runs[best_start].data();
    const char* to = report.runs[end - 1].data() + report.runs[end - 1].size();
    std::string text;
    if (best_start > 0) text += "…";
    text += on_one_line(std::string_view(from, static_cast<std::size_t>(to - from)));
    if (end < count) text += "…";
    return text;
}

// The history row's columns, in the order `read_summary` reads them.
std::string summary_columns() {
    return R"sql(c.id, c.started_at, c.ended_at, c.patient_ref, c.motif, c.state,
                cr.id IS NOT NULL AS has_cr,
                COALESCE(cr.finalized, 0) AS finalized,)sql" +
           std::string(cr_failure_column) + " AS cr_failure";
}

// Reads one history row; nothing when the row must be left out.
std::optional<ConsultationSummary> read_summary(const Statement& row) {
    const auto id_text = row.text(0);
    const auto started_text = row.text(1);
    const auto ended_text = row.text_or_null(2);
    const auto patient_ref = row.text_or_null(3);
    const auto motif = row.text_or_null(4);
    const auto state_text = row.text(5);
    const auto has_cr = row.integer(6);
    const auto finalized = row.integer(7);
    const auto cr_failure = row.text_or_null(8);
    if (!cr_failure) return std::nullopt;
    if (!id_text || !started_text || !ended_text || !patient_ref || !motif || !state_text ||
        !has_cr || !finalized) {
        return std::nullopt;
    }

    const auto id = Uuid::parse(*id_text);
    const auto started_at = time::parse_rfc3339(*started_text);
    const auto state = state_from_word(*state_text);
    if (!id || !started_at || !state) return std::nullopt;

    ConsultationSummary summary;
    summary.id = *id;
    summary.started_at = *started_at;
    // An unreadable end time hides only that field, not the consultation.
    if (*ended_text) summary.ended_at = time::parse_rfc3339(**ended_text);
    summary.patient_ref = *patient_ref;
    summary.motif = *motif;
    summary.cr_failure = *cr_failure;
    summary.state = *state;
    summary.has_cr = *has_cr != 0;
    summary.finalized = *finalized != 0;
    return summary;
}

// The rows of one search index matching an expression, newest first (the
// indexes are keyed by start time), read on demand. `seek` jumps to rows
// at or below a key: a few rows are read first, then the index is asked
// again from that key, which skips the rows in between without reading them.
class IndexMatches {
public:
    [[nodiscard]] static Result<IndexMatches> open(const Connection& connection,
                                                   const std::string& table,
                                                   const std::string& expression) {
        auto statement =
            Statement::prepare(connection, "SELECT rowid FROM " + table + " WHERE " + table +
                                               " MATCH ?1 AND rowid <= ?2 ORDER BY rowid DESC");
        if (!statement) return fail(statement.error());
        IndexMatches matches(std::move(*statement), expression);
        if (auto started = matches.restart(std::numeric_limits<std::int64_t>::max()); !started) {
            return fail(started.error());
        }
        return matches;
    }

    // The next row, or nothing when there is none left.
    [[nodiscard]] Result<std::optional<std::int64_t>> next() {
        if (ended) return std::optional<std::int64_t>{};
        const auto row = statement.step();
        if (!row) return fail(row.error());
        if (!*row) {
            ended = true;
            return std::optional<std::int64_t>{};
        }
        return statement.integer(0);
    }

    // The next row at or below `key`.
    [[nodiscard]] Result<std::optional<std::int64_t>> seek(std::int64_t key) {
        for (int step = 0; step < steps_before_asking_again; ++step) {
            auto rowid = next();
            if (!rowid || !*rowid || **rowid <= key) return rowid;
        }
        if (auto restarted = restart(key); !restarted) return fail(restarted.error());
        return next();
    }

private:
    static constexpr int steps_before_asking_again = 8;

    IndexMatches(Statement statement, std::string expression)
        : statement(std::move(statement)), expression(std::move(expression)) {}

    Result<void> restart(std::int64_t key) {
        statement.reset();
        ended = false;
        return statement.bind_all(expression, key);
    }

    Statement statement;
    std::string expression;
    bool ended = false;
};

// The next row both indexes give, the one found first reading newest first.
Result<std::optional<std::int64_t>> both_next(IndexMatches& first, IndexMatches& second) {
    auto a = first.next();
    if (!a) return a;
    auto b = second.next();
    if (!b) return b;
    while (*a && *b && **a != **b) {
        if (**a > **b) {
            a = first.seek(**b);
            if (!a) return a;
        } else {
            b = second.seek(**a);
            if (!b) return b;
        }
    }
    if (!*a || !*b) return std::optional<std::int64_t>{};
    return *a;
}

}  // namespace

Result<void> insert(const Connection& connection, const Consultation& consultation) {
    return execute(
        connection,
        R"sql(INSERT INTO consultations (id, started_at, ended_at, patient_ref, motif, consent_given, state)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))sql",
        consultation.id.to_string(), time::to_rfc3339(consultation.started_at),
        optional_time_text(consultation.ended_at), consultation.patient_ref, consultation.motif,
        std::int64_t{consultation.consent_given ? 1 : 0}, to_word(consultation.state));
}

Result<void> mark_ended(const Connection& connection, const Uuid& id, time::UtcTime ended_at) {
    return execute(connection, "UPDATE consultations SET ended_at = ?1 WHERE id = ?2",
                   time::to_rfc3339(ended_at), id.to_string());
}

Result<void> update_state(const Connection& connection, const Uuid& id, ConsultationState state) {
    return execute(connection, "UPDATE consultations SET state = ?1 WHERE id = ?2", to_word(state),
                   id.to_string());
}

Result<std::optional<std::string>> started_at_text(const Connection& connection, const Uuid& id) {
    auto statement =
        query(connection, "SELECT started_at FROM consultations WHERE id = ?1", id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    const auto started = statement->text(0);
    if (!started) return fail("consultations.started_at n'est pas du texte");
    return std::optional<std::string>{*started};
}

Result<std::optional<Identity>> identity(const Connection& connection, const Uuid& id) {
    auto statement =
        query(connection, "SELECT started_at, patient_ref FROM consultations WHERE id = ?1",
              id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Identity>{};
    auto started = statement->text(0);
    auto patient_ref = statement->text_or_null(1);
    if (!started || !patient_ref)
        return fail("consultations : date ou référence patient illisible");
    return std::optional<Identity>{Identity{std::move(*started), std::move(*patient_ref)}};
}

Result<std::vector<Uuid>> list_recording_sessions(const Connection& connection) {
    auto statement =
        query(connection,
              "SELECT id FROM consultations WHERE state IN ('recording','transcribing') "
              "ORDER BY started_at DESC");
    if (!statement) return fail(statement.error());
    return collect_ids(*statement);
}

Result<std::vector<ConsultationSummary>> list_recent(const Connection& connection,
                                                     std::int64_t limit) {
    auto statement = query(connection, "SELECT " + summary_columns() + R"sql(
         FROM consultations c
         LEFT JOIN compte_rendus cr ON cr.consultation_id = c.id
         WHERE c.state NOT IN ('recording','transcribing')
         ORDER BY c.started_at DESC
         LIMIT ?1)sql",
                           limit);
    if (!statement) return fail(statement.error());
    std::vector<ConsultationSummary> summaries;
    while (true) {
        const auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (auto summary = read_summary(*statement)) summaries.push_back(std::move(*summary));
    }
    return summaries;
}

Result<std::optional<std::string>> report_failure(const Connection& connection,
                                                  const Uuid& consultation_id) {
    auto statement =
        query(connection, "SELECT" + std::string(cr_failure_column) + R"sql( FROM consultations c
         LEFT JOIN compte_rendus cr ON cr.consultation_id = c.id
         WHERE c.id = ?1
         LIMIT 1)sql",
              consultation_id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    auto reason = statement->text_or_null(0);
    if (!reason) return fail("report_failure: colonne illisible");
    return std::move(*reason);
}

Result<std::vector<SearchHit>> search(const Connection& connection, std::string_view typed,
                                      std::int64_t limit, std::int64_t offset) {
    const auto expressions = search_query::expressions(typed);
    if (expressions.empty() || limit <= 0) return std::vector<SearchHit>{};
    const auto pieces = search_query::pieces(typed);
    std::vector<std::string> anywhere;
    for (const auto& piece : pieces) {
        if (piece.anywhere) anywhere.push_back(piece.runs.front());
    }

    // Both indexes are keyed by start time and list their matches newest
    // first: the rows both give are walked in that order, and the reading
    // stops once the page is full, however many consultations match.
    std::optional<IndexMatches> words;
    std::optional<IndexMatches> trigrams;
    if (!expressions.words.empty()) {
        auto opened = IndexMatches::open(connection, "search_words", expressions.words);
        if (!opened) return fail(opened.error());
        words.emplace(std::move(*opened));
    }
    if (!expressions.trigrams.empty()) {
        auto opened = IndexMatches::open(connection, "search_trigrams", expressions.trigrams);
        if (!opened) return fail(opened.error());
        trigrams.emplace(std::move(*opened));
    }
    auto row = query(connection, "SELECT " + summary_columns() + R"sql(,
                w.patient_ref, w.motif, w.report
         FROM search_keys k
         JOIN consultations c ON c.id = k.consultation_id
         LEFT JOIN compte_rendus cr ON cr.consultation_id = c.id
         JOIN search_words w ON w.rowid = k.search_rowid
         WHERE k.search_rowid = ?1 AND c.state NOT IN ('recording','transcribing'))sql");
    if (!row) return fail(row.error());

    std::vector<SearchHit> hits;
    std::int64_t skipped = 0;
    auto next = [&]() -> Result<std::optional<std::int64_t>> {
        if (!words) return trigrams->next();
        if (!trigrams) return words->next();
        return both_next(*words, *trigrams);
    };
    while (static_cast<std::int64_t>(hits.size()) < limit) {
        auto rowid = next();
        if (!rowid) return fail(rowid.error());
        if (!*rowid) break;
        row->reset();
        if (auto bound = row->bind(1, **rowid); !bound) return fail(bound.error());
        const auto found = row->step();
        if (!found) return fail(found.error());
        if (!*found) continue;
        // The trigram index finds rows holding each word's three-letter
        // pieces, in any order: the text itself says whether it holds the word.
        if (!anywhere.empty()) {
            const auto text =
                search_query::fold(row->text(9).value_or("") + "\n" + row->text(10).value_or("") +
                                   "\n" + row->text(11).value_or(""));
            const bool all_found = std::ranges::all_of(anywhere, [&](const std::string& wanted) {
                return text.find(wanted) != std::string::npos;
            });
            if (!all_found) continue;
        }
        auto summary = read_summary(*row);
        if (!summary) continue;
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        const FoldedText report(row->text(11).value_or(""));
        hits.push_back(
            SearchHit{.summary = std::move(*summary), .excerpt = excerpt(report, pieces)});
    }
    return hits;
}

}  // namespace varnel::storage::repository::consultations
