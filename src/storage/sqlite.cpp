/*
 * Wraps the SQLite C calls so that a failure comes back as a `Result` carrying the connection's
 * own message instead of a numeric code. A statement is prepared, bound by index, stepped row by
 * row and read column by column; `reset` lets it go round again. Column reads check the storage
 * class first, so a mismatch gives nothing, except that `real` also takes integers.
 */
#include "storage/sqlite.hpp"

#include <climits>

namespace varnel::storage {

Error sqlite_error(sqlite3* db) {
    if (db == nullptr) return Error("out of memory");
    return Error(sqlite3_errmsg(db));
}

Result<void> execute_batch(const Connection& connection, const char* sql) {
    if (sqlite3_exec(connection.raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(sqlite_error(connection.raw()));
    }
    return {};
}

Result<Statement> Statement::prepare(const Connection& connection, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length goes to SQLite as an `int`: a larger size could turn negative, which SQLite takes
    // as "read up to the first zero byte".
    if (sql.size() > INT_MAX) return fail("statement too long");
    const int code = sqlite3_prepare_v2(connection.raw(), sql.data(), static_cast<int>(sql.size()),
                                        &raw, nullptr);
    if (code != SQLITE_OK) {
        // SQLite leaves `raw` null on failure, so this call does nothing and the message read next
        // is still the one from the prepare.
        sqlite3_finalize(raw);
        return fail(sqlite_error(connection.raw()));
    }
    return Statement(connection.raw(), raw);
}

Result<void> Statement::check_bind(int code) {
    if (code != SQLITE_OK) return fail(sqlite_error(db));
    return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
    if (text.size() > INT_MAX) return fail("value too long");
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `text` may go away before
    // the statement runs.
    return check_bind(sqlite3_bind_text(statement.get(), index, text.data(),
                                        static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(statement.get(), index, value));
}

Result<void> Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(statement.get(), index, value));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
    return check_bind(sqlite3_bind_null(statement.get(), index));
}

Result<bool> Statement::step() {
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return fail(sqlite_error(db));
}

Result<void> Statement::run() {
    while (true) {
        const auto row = step();
        if (!row) return fail(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(statement.get());
    // sqlite3_reset keeps the bound values, hence the separate clearing: a value not bound on the
    // next round is NULL, not the previous one.
    sqlite3_clear_bindings(statement.get());
}

std::optional<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(statement.get(), column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = sqlite3_column_text(statement.get(), column);
    const int length = sqlite3_column_bytes(statement.get(), column);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::optional<std::int64_t> Statement::integer(int column) const {
    if (sqlite3_column_type(statement.get(), column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(statement.get(), column);
}

std::optional<double> Statement::real(int column) const {
    const int type = sqlite3_column_type(statement.get(), column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_double(statement.get(), column);
}

// The outer level tells whether the read was valid, the inner whether there is text: NULL gives an
// empty inner, 'abc' gives both, the integer 42 gives outer nothing.
std::optional<std::optional<std::string>> Statement::text_or_null(int column) const {
    if (is_null(column)) return std::optional<std::string>{};
    auto value = text(column);
    if (!value) return std::nullopt;
    return std::optional<std::string>{std::move(*value)};
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement.get(), column) == SQLITE_NULL;
}

}  // namespace varnel::storage
