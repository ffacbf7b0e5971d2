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

struct Index {
    sqlite3* db = nullptr;
    sqlite3_stmt* match = nullptr;

    Index() {
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) fuzz::broken("open index");
        const char* schema = R"sql(
CREATE VIRTUAL TABLE consultation_search USING fts5(
    patient_ref, motif, report,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
INSERT INTO consultation_search VALUES ('P-1', 'Diabète', 'HbA1c à 7,2 % ; « suivi » trimestriel');
INSERT INTO consultation_search VALUES ('P-2', 'Œdème', 'cœur : souffle 2/6 ; NEAR OR AND NOT');
)sql";
        if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
            fuzz::broken("index schema");
        if (sqlite3_prepare_v2(
                db, "SELECT rowid FROM consultation_search WHERE consultation_search MATCH ?", -1,
                &match, nullptr) != SQLITE_OK) {
            fuzz::broken("prepare match");
        }
    }
    ~Index() {
        sqlite3_finalize(match);
        sqlite3_close(db);
    }

    void accepts(const std::string& expression) {
        if (expression.empty()) return;
        sqlite3_reset(match);
        sqlite3_bind_text(match, 1, expression.data(), static_cast<int>(expression.size()),
                          SQLITE_TRANSIENT);
        int code = SQLITE_ROW;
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
    static Index index;
    const std::string_view typed = fuzz::as_text(data, size);
    const auto words = storage::search_query::words(typed);
    for (const auto& word : words) fuzz::check(!word.empty(), "no empty word");
    const std::string all = storage::search_query::all_words(typed);
    const std::string any = storage::search_query::any_word_in_report(typed);
    fuzz::check(all.empty() == words.empty(), "a query exactly when a word can match");
    fuzz::check(any.empty() == words.empty(), "an excerpt query exactly when a word can match");
    index.accepts(all);
    index.accepts(any);
    return 0;
}
