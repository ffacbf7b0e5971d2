/*
 * Keeps the reports of consultations in `compte_rendus`, their sections held as one JSON text.
 * Reading rebuilds typed values from a row and fails on the first one it cannot interpret. Writing
 * serialises the sections before it touches the table, so a serialisation failure leaves the
 * stored report as it was.
 */
#include "storage/repository/compte_rendus.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace varnel::storage::repository::compte_rendus {
namespace {

// Looks up the id of the consultation's report row, if any.
Result<std::optional<std::string>> find_report_id(const Connection& connection,
                                                  const Uuid& consultation_id) {
    // The id comes back as the stored text, not as a `Uuid`, because `upsert` uses that same text
    // to match the row.
    auto statement = query(connection, "SELECT id FROM compte_rendus WHERE consultation_id = ?1",
                           consultation_id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    // An empty optional inside a success means no row; `upsert` inserts only in that case.
    if (!*row) return std::optional<std::string>{};
    const auto id = statement->text(0);
    if (!id) return fail("compte_rendus.id n'est pas du texte");
    return std::optional<std::string>{*id};
}

}  // namespace

Result<std::optional<CompteRenduRow>> get_by_consultation(const Connection& connection,
                                                          const Uuid& consultation_id) {
    // The columns are read by position below, 0 to 3, so this order and those indexes must change
    // together.
    auto statement = query(connection, R"sql(SELECT id, sections_json, model_used, finalized
             FROM compte_rendus WHERE consultation_id = ?1)sql",
                           consultation_id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<CompteRenduRow>{};

    const auto id_text = statement->text(0);
    // An id that is not text and one that does not parse both end up empty here; in the first case
    // the message shows no value.
    const auto id = id_text ? Uuid::parse(*id_text) : std::nullopt;
    if (!id) {
        return fail(fmt::format("identifiant de compte-rendu invalide : {}", id_text.value_or("")));
    }
    const auto sections_json = statement->text(1);
    if (!sections_json) return fail("compte_rendus.sections_json n'est pas du texte");
    auto sections = CompteRenduStructured::from_json(*sections_json);
    if (!sections) {
        return fail(std::move(sections.error()).context("compte-rendu enregistré illisible"));
    }
    const auto model_used = statement->text_or_null(2);
    const auto finalized = statement->integer(3);
    // `model_used` has two levels: an empty outer optional is a read failure, while an empty inner
    // one is a NULL column, which is accepted and passed on.
    if (!model_used || !finalized) return fail("compte-rendu enregistré illisible");

    return std::optional<CompteRenduRow>{CompteRenduRow{
        .id = *id,
        .consultation_id = consultation_id,
        .sections = std::move(*sections),
        .model_used = *model_used,
        .finalized = *finalized != 0,
    }};
}

Result<Uuid> upsert(const Connection& connection, const Uuid& consultation_id,
                    const CompteRenduStructured& sections, std::string_view model_used) {
    // A failed lookup must not be taken for "no report": that would insert a
    // second row for the consultation.
    auto existing = find_report_id(connection, consultation_id);
    if (!existing) return fail(existing.error());

    // One time serves both paths: `generated_at` for a new row, `edited_at` for an existing one.
    const auto now = time::to_rfc3339(time::now());
    std::string sections_json;
    try {
        // `to_json` can throw; the exception is turned into an error here so that callers only
        // have a `Result` to check.
        sections_json = sections.to_json();
    } catch (const std::exception& exception) {
        return fail(Error(exception.what()).context("serialise CR JSON"));
    }

    if (!*existing) {
        const auto id = Uuid::new_v4();
        auto inserted = execute(connection, R"sql(INSERT INTO compte_rendus
             (id, consultation_id, sections_json, model_used, generated_at, finalized)
             VALUES (?1, ?2, ?3, ?4, ?5, 0))sql",
                                id.to_string(), consultation_id.to_string(), sections_json,
                                model_used, now);
        if (!inserted) return fail(inserted.error());
        return id;
    }

    // The row is matched by its id exactly as stored.
    const auto id = Uuid::parse(**existing);
    // Checked before the update, so a row with an unreadable id is reported and left unchanged.
    if (!id) return fail(fmt::format("identifiant de compte-rendu invalide : {}", **existing));
    // `generated_at` and `finalized` are not in the list: the row keeps the time of its first
    // insertion, and a finalized report stays finalized.
    auto updated = execute(connection, R"sql(UPDATE compte_rendus
             SET sections_json = ?1, model_used = ?2, edited_at = ?3
             WHERE id = ?4)sql",
                           sections_json, model_used, now, **existing);
    if (!updated) return fail(updated.error());
    return *id;
}

Result<bool> update_sections(const Connection& connection, const Uuid& consultation_id,
                             const CompteRenduStructured& sections) {
    std::string sections_json;
    try {
        sections_json = sections.to_json();
    } catch (const std::exception& exception) {
        return fail(Error(exception.what()).context("serialise CR JSON"));
    }
    auto updated = execute(connection, R"sql(UPDATE compte_rendus SET sections_json = ?1, edited_at = ?2
         WHERE consultation_id = ?3)sql",
                           sections_json, time::to_rfc3339(time::now()), consultation_id.to_string());
    if (!updated) return fail(updated.error());
    // This count belongs to the latest INSERT, UPDATE or DELETE completed on the connection, so no
    // other write may come between the update and this line. Rows matched count even when their
    // values stay the same.
    return sqlite3_changes(connection.raw()) > 0;
}

Result<void> finalize(const Connection& connection, const Uuid& consultation_id) {
    // Finalizing again succeeds and moves `exported_at` to the later time. An update that matches
    // no row is a success too, so the result does not tell whether a report exists.
    return execute(connection, R"sql(UPDATE compte_rendus SET finalized = 1, exported_at = ?1
         WHERE consultation_id = ?2)sql",
                   time::to_rfc3339(time::now()), consultation_id.to_string());
}

}  // namespace varnel::storage::repository::compte_rendus
