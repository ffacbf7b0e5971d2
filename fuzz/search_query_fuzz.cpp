// What the doctor types in the history's search field, turned into full-text
// queries. Whatever is typed, both queries must be accepted by an index made
// like the real one (same columns, tokenizer and prefixes): typed text is
// never query syntax.
#include <string>

#include <sqlite3.h>

#include "fuzz_support.hpp"
#include "storage/search_query.hpp"

namespace {

using namespace varnel;

// The two indexes as the database makes them: words and trigrams.
struct Index {
    // The constructor fills both handles, the statement belonging to the connection, and the
    // destructor releases them.
    sqlite3* db = nullptr;
    sqlite3_stmt* match = nullptr;

    // Builds a private in-memory database holding both tables, then prepares one MATCH statement
    // on `table`. The table name is pasted into the SQL because SQLite cannot bind a name; the
    // expression stays a parameter, so each input reuses the same statement.
    explicit Index(const char* table) {
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) fuzz::broken("open index");
        const char* schema = R"sql(
CREATE VIRTUAL TABLE search_words USING fts5(
    patient_ref, motif, report,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2'
);
CREATE VIRTUAL TABLE search_trigrams USING fts5(
    body, content = '', contentless_delete = 1, detail = none,
    tokenize = 'trigram remove_diacritics 1'
);
INSERT INTO search_words VALUES ('P-1', 'Diabète', 'HbA1c à 7,2 % ; « suivi » trimestriel');
INSERT INTO search_words VALUES ('P-2', 'Œdème', 'cœur : souffle 2/6 ; NEAR OR AND NOT');
INSERT INTO search_trigrams (rowid, body) VALUES (1, 'P-1 Diabète HbA1c à 7,2 % ; « suivi » trimestriel');
INSERT INTO search_trigrams (rowid, body) VALUES (2, 'P-2 Œdème cœur : souffle 2/6 ; NEAR OR AND NOT');
)sql";
        if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
            fuzz::broken("index schema");
        const std::string query =
            std::string("SELECT rowid FROM ") + table + " WHERE " + table + " MATCH ?";
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &match, nullptr) != SQLITE_OK) {
            fuzz::broken("prepare match");
        }
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has a
    // prepared statement.
    ~Index() {
        sqlite3_finalize(match);
        sqlite3_close(db);
    }

    void accepts(const std::string& expression) {
        if (expression.empty()) return;
        // A statement that has been stepped must be reset before it takes a new binding; otherwise
        // the bind fails and the previous expression would be tested again.
        sqlite3_reset(match);
        sqlite3_bind_text(match, 1, expression.data(), static_cast<int>(expression.size()),
                          SQLITE_TRANSIENT);
        int code = SQLITE_ROW;
        // FTS5 parses the expression when the statement runs, not when it is prepared, so a syntax
        // error shows up here. The rows found do not matter, only that stepping ends with
        // SQLITE_DONE.
        while ((code = sqlite3_step(match)) == SQLITE_ROW) {
        }
        if (code != SQLITE_DONE) {
            std::fprintf(stderr, "fuzz: MATCH %s: %s\n", expression.c_str(), sqlite3_errmsg(db));
            fuzz::broken("the index refuses a query built from typed text");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built at the first input and kept for the following ones. Each has its own database with
    // both tables but queries just the one named.
    static Index word_index("search_words");
    static Index trigram_index("search_trigrams");
    const std::string_view typed = fuzz::as_text(data, size);
    const auto words = storage::search_query::words(typed);
    for (const auto& word : words) fuzz::check(!word.empty(), "no empty word");
    const auto built = storage::search_query::expressions(typed);
    // Checked in both directions: typed text without words must build nothing, and text with at
    // least one word must build something.
    fuzz::check(built.empty() == words.empty(), "a query exactly when a word can match");
    word_index.accepts(built.words);
    trigram_index.accepts(built.trigrams);
    for (const auto& piece : storage::search_query::pieces(typed)) {
        for (const auto& run : piece.runs) fuzz::check(!run.empty(), "no empty run in an excerpt piece");
    }
    return 0;
}
