/*
 * Keeps one instructions sheet per consultation, with the consultation id as the key for reading
 * and writing. Storing a sheet inserts or overwrites in one statement, while editing changes only
 * the text and its edit time, then reads the row back. An absent sheet is an empty success,
 * distinct from a failed query.
 */
#include "storage/repository/patient_instructions.hpp"

#include "util/time.hpp"

namespace varnel::storage::repository::patient_instructions {

// At most one row is expected, so a single `step` decides between a sheet and nothing. The id is
// not selected, as the result reuses the one passed in.
Result<std::optional<PatientInstructions>> get(const Connection& connection,
                                               const Uuid& consultation_id) {
    auto statement = query(connection, R"sql(SELECT body, model_used, generated_at, edited_at
         FROM patient_instructions WHERE consultation_id = ?1)sql",
                           consultation_id.to_string());
    if (!statement) return fail(statement.error());
    const auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<PatientInstructions>{};
    auto body = statement->text(0);
    auto model_used = statement->text_or_null(1);
    auto generated_at = statement->text(2);
    auto edited_at = statement->text_or_null(3);
    // A sheet with no model or no edit time is still readable: those two reads succeed with an
    // empty optional inside. Only a failed read ends here.
    if (!body || !model_used || !generated_at || !edited_at) {
        return fail("consignes enregistrées illisibles");
    }
    return std::optional<PatientInstructions>{PatientInstructions{
        .consultation_id = consultation_id,
        .body = std::move(*body),
        .model_used = std::move(*model_used),
        .generated_at = std::move(*generated_at),
        .edited_at = std::move(*edited_at),
    }};
}

// `excluded` is the row that the INSERT proposed. The conflict clause needs a unique constraint or
// primary key on `consultation_id`, otherwise SQLite rejects the statement. Since `edited_at` is
// overwritten too, passing an empty one clears the time of an earlier edit.
Result<void> put(const Connection& connection, const PatientInstructions& instructions) {
    // An update of the existing row rather than a replacement, so that the
    // search triggers see the new text as an edit of the same row.
    return execute(connection, R"sql(INSERT INTO patient_instructions
         (consultation_id, body, model_used, generated_at, edited_at) VALUES (?1, ?2, ?3, ?4, ?5)
         ON CONFLICT (consultation_id) DO UPDATE SET body = excluded.body,
             model_used = excluded.model_used, generated_at = excluded.generated_at,
             edited_at = excluded.edited_at)sql",
                   instructions.consultation_id.to_string(), instructions.body,
                   instructions.model_used, instructions.generated_at, instructions.edited_at);
}

// Leaves `model_used` and `generated_at` alone, so an edited sheet still tells how it was first
// produced.
Result<std::optional<PatientInstructions>> update_body(const Connection& connection,
                                                       const Uuid& consultation_id,
                                                       std::string_view body) {
    auto updated = execute(
        connection,
        "UPDATE patient_instructions SET body = ?1, edited_at = ?2 WHERE consultation_id = ?3",
        body, time::to_rfc3339(time::now()), consultation_id.to_string());
    if (!updated) return fail(updated.error());
    // Zero matched rows means there is no sheet to edit; none is created here.
    if (sqlite3_changes(connection.raw()) == 0) return std::optional<PatientInstructions>{};
    return get(connection, consultation_id);
}

}  // namespace varnel::storage::repository::patient_instructions
