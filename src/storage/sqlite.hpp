#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "util/error.hpp"

// A thin, explicit layer over the SQLite C API: an owning connection, prepared
// statements with positional binding, and column reads that refuse a value of
// the wrong storage class instead of converting it.
namespace varnel::storage {

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle) : handle(handle) {}

    [[nodiscard]] sqlite3* raw() const { return handle.get(); }
    [[nodiscard]] explicit operator bool() const { return handle != nullptr; }

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Close> handle;
};

// The connection's current error text, as SQLite words it.
[[nodiscard]] Error sqlite_error(sqlite3* db);

// Runs one or more statements that return no rows the caller needs.
[[nodiscard]] Result<void> execute_batch(const Connection& connection, const char* sql);

class Statement {
public:
    [[nodiscard]] static Result<Statement> prepare(const Connection& connection,
                                                   std::string_view sql);

    [[nodiscard]] Result<void> bind(int index, std::string_view text);
    [[nodiscard]] Result<void> bind(int index, const char* text) {
        return bind(index, std::string_view(text));
    }
    [[nodiscard]] Result<void> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    [[nodiscard]] Result<void> bind(int index, std::int64_t value);
    [[nodiscard]] Result<void> bind(int index, int value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    [[nodiscard]] Result<void> bind(int index, double value);
    [[nodiscard]] Result<void> bind(int index, std::nullopt_t);
    template <typename T>
    [[nodiscard]] Result<void> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Binds the values to ?1, ?2, … in order.
    template <typename... Values>
    [[nodiscard]] Result<void> bind_all(const Values&... values) {
        int index = 0;
        Result<void> result;
        ((result = result ? bind(++index, values) : result), ...);
        return result;
    }

    // Advances to the next row: true when a row is ready, false when done.
    [[nodiscard]] Result<bool> step();
    // Runs a statement to completion, ignoring any rows.
    [[nodiscard]] Result<void> run();
    // Makes the statement ready to run again, its values unbound.
    void reset();

    // Column reads. Nothing when the column does not hold that storage class
    // (NULL included); the `_or_null` forms accept NULL as an empty value and
    // fail (outer nothing) on any other storage class.
    [[nodiscard]] std::optional<std::string> text(int column) const;
    [[nodiscard]] std::optional<std::int64_t> integer(int column) const;
    [[nodiscard]] std::optional<double> real(int column) const;
    [[nodiscard]] std::optional<std::optional<std::string>> text_or_null(int column) const;
    [[nodiscard]] bool is_null(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    Statement(sqlite3* db, sqlite3_stmt* statement) : db(db), statement(statement) {}
    [[nodiscard]] Result<void> check_bind(int code);

    sqlite3* db = nullptr;
    std::unique_ptr<sqlite3_stmt, Finalize> statement;
};

// Prepares a statement and binds the values to ?1, ?2, …; rows are then read with step().
template <typename... Values>
[[nodiscard]] Result<Statement> query(const Connection& connection, std::string_view sql,
                                      const Values&... values) {
    auto statement = Statement::prepare(connection, sql);
    if (!statement) return statement;
    if (auto bound = statement->bind_all(values...); !bound) return fail(bound.error());
    return statement;
}

// Prepares, binds and runs a statement that returns no rows.
template <typename... Values>
[[nodiscard]] Result<void> execute(const Connection& connection, std::string_view sql,
                                   const Values&... values) {
    auto statement = query(connection, sql, values...);
    if (!statement) return fail(statement.error());
    return statement->run();
}

// Runs `body` (returning Result<void>) in one transaction: committed when it
// succeeds, rolled back otherwise.
template <class Body>
[[nodiscard]] Result<void> in_transaction(const Connection& connection, Body&& body) {
    if (auto begun = execute_batch(connection, "BEGIN IMMEDIATE"); !begun) return begun;
    Result<void> done = body();
    if (!done) {
        (void)execute_batch(connection, "ROLLBACK");
        return done;
    }
    if (auto committed = execute_batch(connection, "COMMIT"); !committed) {
        (void)execute_batch(connection, "ROLLBACK");
        return committed;
    }
    return {};
}

}  // namespace varnel::storage
