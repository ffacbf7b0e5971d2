#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "storage/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace varnel::test_support {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
    return key;
}

// The first column of the first row of `query`, as text: "NULL", "no row",
// or "error: …" when the query fails.
inline std::string scalar(const storage::Connection& connection, const std::string& query) {
    auto statement = storage::Statement::prepare(connection, query);
    if (!statement) return "error: " + statement.error().full();
    auto row = statement->step();
    if (!row || !*row) return "no row";
    if (statement->is_null(0)) return "NULL";
    if (auto text = statement->text(0)) return *text;
    if (auto number = statement->integer(0)) return std::to_string(*number);
    return std::to_string(statement->real(0).value_or(0));
}

// A freshly created, migrated database in a temp folder.
struct TestDb {
    TempDir dir;
    std::filesystem::path path = dir / "varnel.db";
    std::array<std::uint8_t, 32> key = test_key(1);
    storage::Connection connection = [this] {
        auto opened = storage::db::open(path, key);
        if (!opened) ADD_FAILURE() << opened.error().full();
        return opened ? std::move(*opened) : storage::Connection{};
    }();

    // Runs SQL for the test's own set-up; fails the test on error.
    void sql(const std::string& statements) const {
        auto done = storage::execute_batch(connection, statements.c_str());
        ASSERT_TRUE(done) << done.error().full() << "\n" << statements;
    }

    // The first column of the first row, as text (NULL as "NULL").
    [[nodiscard]] std::string scalar(const std::string& query) const {
        return test_support::scalar(connection, query);
    }
};

}  // namespace varnel::test_support
