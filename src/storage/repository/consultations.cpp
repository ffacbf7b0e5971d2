#include "storage/repository/consultations.hpp"

#include <unordered_map>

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
        if (line_break) line += " · ";
        else if (space) line += ' ';
        space = false;
        line_break = false;
        line += c;
    }
    return line;
}

// Reads the report excerpts of the found consultations (`rows`: their
// index rowids) into `hits`, around the words of `typed`.
Result<void> add_excerpts(const Connection& connection, std::string_view typed,
                          const std::unordered_map<std::int64_t, std::size_t>& rows,
                          std::vector<SearchHit>& hits) {
    const auto expression = search_query::any_word_in_report(typed);
    if (expression.empty() || rows.empty()) return {};
    std::string rowids = "[";
    for (const auto& [rowid, index] : rows) {
        if (rowids.size() > 1) rowids += ',';
        rowids += std::to_string(rowid);
    }
    rowids += ']';
    auto statement = query(connection, R"sql(SELECT rowid, snippet(consultation_search, 2, '', '', '…', 16)
         FROM consultation_search
         WHERE consultation_search MATCH ?1 AND rowid IN (SELECT value FROM json_each(?2)))sql",
                           expression, rowids);
    if (!statement) return fail(statement.error());
    while (true) {
        const auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        const auto rowid = statement->integer(0);
        const auto text = statement->text(1);
        if (!rowid || !text) continue;
        auto excerpt = on_one_line(*text);
        if (excerpt.empty()) continue;
        if (const auto found = rows.find(*rowid); found != rows.end()) {
            hits[found->second].excerpt = std::move(excerpt);
        }
    }
    return {};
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

}  // namespace

Result<void> insert(const Connection& connection, const Consultation& consultation) {
    return execute(connection, R"sql(INSERT INTO consultations (id, started_at, ended_at, patient_ref, motif, consent_given, state)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))sql",
                   consultation.id.to_string(), time::to_rfc3339(consultation.started_at),
                   optional_time_text(consultation.ended_at), consultation.patient_ref,
                   consultation.motif, std::int64_t{consultation.consent_given ? 1 : 0},
                   to_word(consultation.state));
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
    auto statement = query(connection, "SELECT started_at FROM consultations WHERE id = ?1", id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    const auto started = statement->text(0);
    if (!started) return fail("consultations.started_at n'est pas du texte");
    return std::optional<std::string>{*started};
}

Result<std::vector<Uuid>> list_recording_sessions(const Connection& connection) {
    auto statement = query(connection,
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
    auto statement = query(connection,
                           "SELECT" + std::string(cr_failure_column) + R"sql( FROM consultations c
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
    const auto expression = search_query::all_words(typed);
    if (expression.empty()) return std::vector<SearchHit>{};
    // The matching index rows are gathered once, then the small key table is
    // walked newest first (its own start-time index) and a consultation is
    // read only when it matched, until the page is full. The "+" keeps
    // SQLite from walking the matches instead: that costs a lookup and a
    // sort per match, tens of milliseconds for a common word. The
    // consultation's own state still decides whether it is listed.
    auto statement = query(connection, "SELECT " + summary_columns() + R"sql(,
                k.search_rowid
         FROM consultation_search_keys k
         JOIN consultations c ON c.id = k.consultation_id
         LEFT JOIN compte_rendus cr ON cr.consultation_id = c.id
         WHERE +k.search_rowid IN
               (SELECT rowid FROM consultation_search WHERE consultation_search MATCH ?1)
           AND c.state NOT IN ('recording','transcribing')
         ORDER BY k.started_at DESC, k.consultation_id DESC
         LIMIT ?2 OFFSET ?3)sql",
                           expression, limit, offset);
    if (!statement) return fail(statement.error());
    std::vector<SearchHit> hits;
    std::unordered_map<std::int64_t, std::size_t> rows;
    while (true) {
        const auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto summary = read_summary(*statement);
        const auto rowid = statement->integer(9);
        if (!summary || !rowid) continue;
        rows.emplace(*rowid, hits.size());
        hits.push_back(SearchHit{.summary = std::move(*summary), .excerpt = std::nullopt});
    }
    if (auto excerpts = add_excerpts(connection, typed, rows, hits); !excerpts) {
        return fail(std::move(excerpts.error()).context("extraits du compte-rendu"));
    }
    return hits;
}

}  // namespace varnel::storage::repository::consultations
