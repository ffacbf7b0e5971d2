/*
 * Keeps letters in the `letters` table and turns its rows back into `Letter` values. Reads share
 * one column list and one row reader, so a letter looks the same whether fetched alone, in a
 * consultation's list or after an edit. An edit writes first and then reads the row back. A
 * missing letter is a successful empty result, while a failed statement or an unreadable row is an
 * error passed up to the caller.
 */
#include "storage/repository/letters.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace varnel::storage::repository::letters {
namespace {

// The order here is a contract: `read_row` reads these columns by position and `insert` binds its
// values in the same order. `body`, for instance, is the seventh name, so it is read at index 6
// and bound to ?7. A column added in the middle shifts both.
constexpr std::string_view columns =
    "id, consultation_id, specialty, recipient_name, question, urgency, body, model_used, "
    "generated_at, edited_at";

// Reads the row the statement stands on, so `step` must have just reported a row.
Result<Letter> read_row(const Statement& row) {
    const auto id_text = row.text(0);
    const auto consultation_text = row.text(1);
    const auto id = id_text ? Uuid::parse(*id_text) : std::nullopt;
    const auto consultation_id = consultation_text ? Uuid::parse(*consultation_text) : std::nullopt;
    // The message names the letter's id even when the consultation's id is the one that fails to
    // parse, and an unreadable letter id becomes an empty string.
    if (!id || !consultation_id) {
        return fail(fmt::format("identifiant de courrier invalide : {}", id_text.value_or("")));
    }
    auto specialty = row.text(2);
    auto recipient_name = row.text_or_null(3);
    auto question = row.text(4);
    auto urgency = row.text(5);
    auto body = row.text(6);
    auto model_used = row.text_or_null(7);
    auto generated_at = row.text(8);
    auto edited_at = row.text_or_null(9);
    // For the three `text_or_null` columns this tests only whether the read worked. An absent
    // value is held one level deeper and passes through as an empty optional.
    if (!specialty || !recipient_name || !question || !urgency || !body || !model_used ||
        !generated_at || !edited_at) {
        return fail("courrier enregistré illisible");
    }
    return Letter{
        .id = *id,
        .consultation_id = *consultation_id,
        .specialty = std::move(*specialty),
        .recipient_name = std::move(*recipient_name),
        .question = std::move(*question),
        .urgency = std::move(*urgency),
        .body = std::move(*body),
        .model_used = std::move(*model_used),
        .generated_at = std::move(*generated_at),
        .edited_at = std::move(*edited_at),
    };
}

}  // namespace

Result<void> insert(const Connection& connection, const Letter& letter) {
    return execute(connection, "INSERT INTO letters (" + std::string(columns) + R"sql()
         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))sql",
                   letter.id.to_string(), letter.consultation_id.to_string(), letter.specialty,
                   letter.recipient_name, letter.question, letter.urgency, letter.body,
                   letter.model_used, letter.generated_at, letter.edited_at);
}

Result<std::optional<Letter>> get(const Connection& connection, const Uuid& letter_id) {
    auto statement =
        query(connection, "SELECT " + std::string(columns) + " FROM letters WHERE id = ?1",
              letter_id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Letter>{};
    auto letter = read_row(*statement);
    if (!letter) return fail(letter.error());
    return std::optional<Letter>{std::move(*letter)};
}

// Letters with the same `generated_at` are ordered by rowid, which keeps the list stable. One
// unreadable row fails the whole call instead of giving a shortened list.
Result<std::vector<Letter>> list_for(const Connection& connection, const Uuid& consultation_id) {
    auto statement =
        query(connection,
              "SELECT " + std::string(columns) +
                  " FROM letters WHERE consultation_id = ?1 ORDER BY generated_at, rowid",
              consultation_id.to_string());
    if (!statement) return fail(statement.error());
    std::vector<Letter> found;
    while (true) {
        const auto row = statement->step();
        if (!row) return fail(row.error());
        // Running out of rows is the only successful way out, so a consultation without letters
        // gives an empty vector.
        if (!*row) return found;
        auto letter = read_row(*statement);
        if (!letter) return fail(letter.error());
        found.push_back(std::move(*letter));
    }
}

Result<std::optional<Letter>> update_body(const Connection& connection, const Uuid& letter_id,
                                          std::string_view body) {
    auto updated = execute(connection, "UPDATE letters SET body = ?1, edited_at = ?2 WHERE id = ?3",
                           body, time::to_rfc3339(time::now()), letter_id.to_string());
    if (!updated) return fail(updated.error());
    // SQLite counts the rows the UPDATE matched, even if the text was already the same, so zero
    // means that no letter has this id. The count belongs to the latest write on the connection
    // and must be read before another one runs.
    if (sqlite3_changes(connection.raw()) == 0) return std::optional<Letter>{};
    return get(connection, letter_id);
}

Result<bool> remove(const Connection& connection, const Uuid& letter_id) {
    auto removed = execute(connection, "DELETE FROM letters WHERE id = ?1", letter_id.to_string());
    if (!removed) return fail(removed.error());
    return sqlite3_changes(connection.raw()) > 0;
}

}  // namespace varnel::storage::repository::letters
