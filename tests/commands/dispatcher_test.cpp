/*
 * Sends commands by name with a JSON body, as the page does, and checks the replies, the refusals
 * and the thread that answers. Most tests share a fixture that joins the real command table to a
 * real database, a fake shell and an in-memory secret store; they write rows through the
 * repositories and read them back through the dispatcher. The binding tests build small tables of
 * their own to isolate argument conversion and threading. A reply is either JSON or an error whose
 * outermost message is meant for the user, so the refusals compare that text.
 */
#include "commands/dispatcher.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "platform/memory_secret_store.hpp"
#include "storage/backup/backup.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/pending_cr.hpp"
#include "storage/search_index.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"

namespace varnel::commands {
namespace {

using ::testing::HasSubstr;
namespace repository = storage::repository;

// The real command table over a real database, with a fake shell.
struct DispatcherTest : ::testing::Test {
    // The order of the members matters. The state takes over the connection, and the dispatcher is
    // built on the state, the shell and the secrets, so it comes last and is destroyed first. The
    // database helper stays because its folder is the state's data folder.
    test_support::TestDb db;
    std::unique_ptr<app::AppState> state =
        app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    test_support::FakeAppHandle shell;
    platform::MemorySecretStore secrets;
    Dispatcher dispatcher{CommandContext{*state, shell, secrets}, core_commands()};

    // The minute sets both the start time and the patient reference, so the order and the label of
    // a row are known in advance: 30 gives 08:30 and "P-30". The id is returned for later lookups.
    Uuid add_consultation(storage::ConsultationState state_word, int minute) {
        repository::consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at =
                *time::parse_rfc3339("2026-12-01T08:00:00+00:00") + std::chrono::minutes(minute),
            .patient_ref = "P-" + std::to_string(minute),
            .consent_given = true,
            .state = state_word};
        EXPECT_TRUE(repository::consultations::insert(*state->db->lock(), consultation));
        return consultation.id;
    }
};

TEST_F(DispatcherTest, ListConsultationsDefaultsToTwentyRowsInTheDtoShape) {
    // Two rows more than the default page of twenty, so the default limit has to cut the list.
    for (int i = 0; i < 22; ++i) add_consultation(storage::ConsultationState::review, i);
    const auto stopped = add_consultation(storage::ConsultationState::review, 30);
    ASSERT_TRUE(repository::consultations::mark_ended(
        *state->db->lock(), stopped, *time::parse_rfc3339("2026-12-01T08:45:10.250+00:00")));
    // This one starts last, at 08:40, yet the single row asked for below is the one from 08:30: a
    // consultation still being recorded is left out of the history.
    add_consultation(storage::ConsultationState::recording, 40);

    // Three ways of giving no limit: no body at all, no key, and an explicit null. All must fall
    // back on the default.
    for (const char* body : {"", "{}", "{\"limit\": null}"}) {
        auto reply = dispatcher.invoke("list_consultations", body);
        ASSERT_TRUE(reply) << reply.error().full();
        EXPECT_EQ(reply->size(), 20u) << body;
    }
    auto reply = dispatcher.invoke("list_consultations", R"({"limit": 1})");
    ASSERT_TRUE(reply);
    // Comparing the serialised text checks the order of the keys and the null fields as well as
    // the values. The end time must keep its milliseconds.
    EXPECT_EQ(
        reply->dump(),
        R"([{"id":")" + stopped.to_string() +
            R"(","startedAt":"2026-12-01T08:30:00+00:00","endedAt":"2026-12-01T08:45:10.250+00:00",)"
            R"("patientRef":"P-30","motif":null,"state":"review","hasCr":false,"crFinalized":false,)"
            R"("crFailure":null}])");

    // Zero is a valid limit and gives an empty array. It must not be taken for a missing argument,
    // which would give twenty rows.
    auto none = dispatcher.invoke("list_consultations", R"({"limit": 0})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->dump(), "[]");
}

TEST_F(DispatcherTest, ReportFlagsReachThePage) {
    const auto id = add_consultation(storage::ConsultationState::review, 1);
    // The sections are left empty: the existence of a report is enough for hasCr, whatever it
    // contains.
    ASSERT_TRUE(repository::compte_rendus::upsert(*state->db->lock(), id, {}, "m"));
    ASSERT_TRUE(repository::compte_rendus::finalize(*state->db->lock(), id));
    auto reply = dispatcher.invoke("list_consultations", "{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0]["hasCr"], true);
    EXPECT_EQ((*reply)[0]["crFinalized"], true);
}

// Ill-typed arguments are refused at the boundary: the body never runs, so
// even a broken database is not reached.
TEST_F(DispatcherTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
    db.connection = {};
    // With the table renamed, a body that runs fails with "no such table". An error about an
    // argument therefore shows that the body was not reached.
    ASSERT_TRUE(
        storage::execute_batch(*state->db->lock(), "ALTER TABLE consultations RENAME TO moved"));
    struct Case {
        const char* command;
        const char* body;
        const char* expected;
    };
    // 3.0 is refused although its value is whole, because the JSON parser keeps it as a
    // floating-point number. Matching on a part of the message lets some rows leave out the
    // command prefix that others check in full.
    const Case cases[] = {
        {"list_consultations", R"({"limit": -1})",
         "commande list_consultations : argument « limit » invalide"},
        {"list_consultations", R"({"limit": 2.5})", "argument « limit » invalide"},
        {"list_consultations", R"({"limit": "20"})", "argument « limit » invalide"},
        {"list_consultations", R"({"limit": 3.0})", "argument « limit » invalide"},
        {"list_consultations", "[1]",
         "commande list_consultations : les arguments doivent être un objet JSON"},
        {"list_consultations", "{not json", "les arguments doivent être un objet JSON"},
        {"search_consultations", "{}",
         "commande search_consultations : argument manquant « query »"},
        {"search_consultations", R"({"query": 12})", "argument « query » invalide"},
        {"search_consultations", R"({"query": "toux", "offset": -20})",
         "argument « offset » invalide"},
        {"drop_everything", "{}", "commande inconnue : drop_everything"},
    };
    for (const auto& c : cases) {
        auto reply = dispatcher.invoke(c.command, c.body);
        ASSERT_FALSE(reply) << c.body;
        EXPECT_THAT(reply.error().outermost(), HasSubstr(c.expected)) << c.body;
    }
    // A valid call does reach the body, which reports the database error as is.
    auto reached = dispatcher.invoke("list_consultations", "{}");
    // The counterpart of the table above: without this call, the refusals would not show that the
    // renamed table really breaks the body.
    ASSERT_FALSE(reached);
    EXPECT_THAT(reached.error().outermost(), HasSubstr("no such table"));
}

TEST_F(DispatcherTest, SearchConsultationsAnswersHistoryRowsWithAnExcerpt) {
    const auto older = add_consultation(storage::ConsultationState::review, 1);
    const auto newer = add_consultation(storage::ConsultationState::review, 2);
    // Has no report, so the text search must leave it out. It is there to be found by its
    // reference further down.
    add_consultation(storage::ConsultationState::review, 3);
    for (const auto& id : {older, newer}) {
        ASSERT_TRUE(repository::compte_rendus::upsert(
            *state->db->lock(), id, {.examen = "Pharynx érythémateux, fièvre à 38,5 °C"}, "m"));
    }

    auto reply = dispatcher.invoke("search_consultations", R"({"query": "FIEVRE"})");
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ((*reply)["indexing"], false);
    const auto& rows = (*reply)["rows"];
    ASSERT_EQ(rows.size(), 2u);
    // The newer consultation comes first, which gives the pages a fixed order: with a limit of 1,
    // offset 1 must return the older one.
    EXPECT_EQ(rows[0]["id"], newer.to_string());
    EXPECT_EQ(rows[0]["hasCr"], true);
    // The query "FIEVRE" matches without regard to case or accents, but the excerpt shows the text
    // as it was written.
    EXPECT_EQ(rows[0]["excerpt"], "Pharynx érythémateux, fièvre à 38,5 °C");

    auto second_page = dispatcher.invoke("search_consultations",
                                         R"({"query": "fièvre", "limit": 1, "offset": 1})");
    ASSERT_TRUE(second_page);
    ASSERT_EQ((*second_page)["rows"].size(), 1u);
    EXPECT_EQ((*second_page)["rows"][0]["id"], older.to_string());

    auto by_reference = dispatcher.invoke("search_consultations", R"({"query": "p-3"})");
    ASSERT_TRUE(by_reference);
    ASSERT_EQ((*by_reference)["rows"].size(), 1u);
    EXPECT_EQ((*by_reference)["rows"][0]["patientRef"], "P-3");
    // The match is on the patient reference and not on a report, so there is no text to quote and
    // the excerpt is null.
    EXPECT_EQ((*by_reference)["rows"][0]["excerpt"], nullptr);
}

// While the history an update brought is being indexed, the answer says so
// rather than giving part of the matches.
TEST_F(DispatcherTest, SearchConsultationsSaysWhileTheHistoryIsBeingIndexed) {
    add_consultation(storage::ConsultationState::review, 1);
    // A row in this table marks an index build as unfinished, which puts the search in the state
    // that follows an update.
    ASSERT_TRUE(storage::execute_batch(
        *state->db->lock(), "INSERT INTO search_build (singleton, done_through) VALUES (1, '')"));
    auto during = dispatcher.invoke("search_consultations", R"({"query": "p-1"})");
    ASSERT_TRUE(during) << during.error().full();
    // "P-1" exists and would match, so the empty list comes from the indexing state and not from a
    // lack of results.
    EXPECT_EQ(*during, nlohmann::ordered_json::parse(R"({"indexing": true, "rows": []})"));

    // One call is enough for a single consultation. It also ends the build, since the next search
    // answers normally.
    ASSERT_TRUE(storage::search_index::index_next(*state->db->lock(), 100));
    auto after = dispatcher.invoke("search_consultations", R"({"query": "p-1"})");
    ASSERT_TRUE(after) << after.error().full();
    EXPECT_EQ((*after)["indexing"], false);
    EXPECT_EQ((*after)["rows"].size(), 1u);
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
    add_consultation(storage::ConsultationState::review, 1);
    // The unknown key is neither refused nor obeyed, and the known one beside it is still read.
    auto reply = dispatcher.invoke("list_consultations", R"({"limit": 5, "sortBy": "patient"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 1u);
}

TEST_F(DispatcherTest, CountPendingCrsCountsTheQueue) {
    // An empty body is accepted as having no arguments. value() throws if the command fails, so an
    // error cannot be mistaken for a count of zero.
    EXPECT_EQ(dispatcher.invoke("count_pending_crs", "").value(), 0);
    ASSERT_TRUE(repository::pending_cr::enqueue(
        *state->db->lock(), add_consultation(storage::ConsultationState::review, 1)));
    EXPECT_EQ(dispatcher.invoke("count_pending_crs", "{}").value(), 1);
}

TEST(DispatcherBinding, MissingRequiredArgumentsNameCommandAndKey) {
    int runs = 0;
    std::vector<Command> table;
    // The key names pair with the template types by position: patientRef with the optional string,
    // consentGiven with the bool. The optional type alone makes an argument optional.
    table.push_back(bind<std::optional<std::string>, bool>(
        "start_recording", RunsOn::main, {"patientRef", "consentGiven"},
        [&](CommandContext&, std::optional<std::string> patient, bool consent) -> Reply {
            ++runs;
            return nlohmann::ordered_json{{"patient", patient.value_or("-")}, {"consent", consent}};
        }));
    test_support::FakeAppHandle shell;
    platform::MemorySecretStore secrets;
    test_support::TestDb db;
    auto state = app::AppState::new_empty(std::move(db.connection), {}, db.dir.path);
    Dispatcher dispatcher({*state, shell, secrets}, std::move(table));

    auto missing = dispatcher.invoke("start_recording", R"({"patientRef": "P-1"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(),
              "commande start_recording : argument manquant « consentGiven »");
    // Optional means that the key may be left out, not that any type will do: a number for
    // patientRef is still refused.
    auto wrong =
        dispatcher.invoke("start_recording", R"({"patientRef": 12, "consentGiven": true})");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().outermost(), HasSubstr("« patientRef » invalide"));
    // Neither refused call reached the handler. The count moves to 1 only with the valid call
    // below.
    EXPECT_EQ(runs, 0);

    // With patientRef left out, the handler receives an empty optional and answers "-". The false
    // consent must arrive as a value and not pass for a missing argument.
    auto ok = dispatcher.invoke("start_recording", R"({"consentGiven": false})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->dump(), R"({"patient":"-","consent":false})");
    EXPECT_EQ(runs, 1);
}

TEST(DispatcherBinding, AsyncCommandsAnswerFromThePoolAndMainOnesAtOnce) {
    std::vector<Command> table;
    // Each handler answers with a hash of the thread it runs on, so the reply itself tells where
    // the body was executed.
    table.push_back(bind<>("where_async", RunsOn::async, {}, [](CommandContext&) -> Reply {
        return nlohmann::ordered_json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    }));
    table.push_back(bind<>("where_main", RunsOn::main, {}, [](CommandContext&) -> Reply {
        return nlohmann::ordered_json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    }));
    test_support::FakeAppHandle shell;
    platform::MemorySecretStore secrets;
    test_support::TestDb db;
    auto state = app::AppState::new_empty(std::move(db.connection), {}, db.dir.path);
    Dispatcher dispatcher({*state, shell, secrets}, std::move(table));
    const auto here = std::hash<std::thread::id>{}(std::this_thread::get_id());

    for (const auto& [name, same_thread] :
         {std::pair{"where_main", true}, std::pair{"where_async", false}}) {
        // The promise serves both kinds of command. A main command has already set it when
        // dispatch returns, and for an async one get() waits for the pool. The callback captures
        // the promise by reference, so the wait must stay inside this iteration.
        std::promise<Reply> answered;
        dispatcher.dispatch(name, "", [&](Reply reply) { answered.set_value(std::move(reply)); });
        auto reply = answered.get_future().get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->get<std::size_t>() == here, same_thread) << name;
    }
}

}  // namespace
}  // namespace varnel::commands

namespace varnel::commands {
namespace {

TEST_F(DispatcherTest, BackupCommandsAreReachableWithTheirArgumentKeys) {
    // Still recording, so the history would leave it out, but the backup figures must count it.
    add_consultation(storage::ConsultationState::recording, 1);
    auto stats = dispatcher.invoke("backup_stats", "");
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(stats->dump(), R"({"consultation_count":1,"db_path":")" +
                                 (state->data_dir / "varnel.db").string() + R"("})");

    // The apostrophe would end a quoted SQL string if the path were pasted into one unescaped, and
    // the space tests the path handling in the same way.
    const auto target = (db.dir.path / "sauvegarde d'hiver.db").string();
    // Built with the JSON library rather than by joining strings, so that the path is escaped as
    // JSON requires, backslashes included.
    auto exported = dispatcher.invoke("export_db", nlohmann::json{{"targetPath", target}}.dump());
    ASSERT_TRUE(exported) << exported.error().full();
    EXPECT_EQ(*exported, target);
    EXPECT_TRUE(std::filesystem::exists(target));

    // "path" is not the expected key, so it is ignored like any extra key and sourcePath is
    // reported as missing.
    auto missing = dispatcher.invoke("import_db", R"({"path": "/x"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "commande import_db : argument manquant « sourcePath »");
    // No database key in the store: the import is refused and no key is made.
    auto refused = dispatcher.invoke("import_db", nlohmann::json{{"sourcePath", target}}.dump());
    ASSERT_FALSE(refused);
    EXPECT_EQ(secrets.write_calls(), 0);

    auto estimate =
        dispatcher.invoke("estimate_passphrase", R"({"passphrase": "azertyuiopqsdfgh"})");
    ASSERT_TRUE(estimate) << estimate.error().full();
    EXPECT_EQ((*estimate)["strong"], false);
    EXPECT_TRUE((*estimate)["reason"].is_string());
}

// What is written once a restore is staged would vanish when it replaces the
// database at the next start: every command that writes says so instead.
TEST_F(DispatcherTest, EveryCommandThatWritesRefusesOnceARestoreIsStaged) {
    const auto id = add_consultation(storage::ConsultationState::review, 1);
    storage::CompteRenduStructured report;
    report.motif = "Toux";
    ASSERT_TRUE(repository::compte_rendus::upsert(*state->db->lock(), id, report, "m"));
    // Only the presence of the file marks a restore as staged here: its content is not a database.
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the first command runs.
    std::ofstream(storage::backup::imported_path(state->data_dir)) << "restauration";

    const std::string id_body = R"({"consultationId": ")" + id.to_string() + R"("})";
    storage::CompteRenduStructured edited = report;
    // Different from the stored text on purpose: if the save went through, the comparison with
    // "Toux" below would fail.
    edited.motif = "Toux corrigée";
    // The bodies are complete and name a real consultation, so the staged restore is the reason
    // left for refusing them.
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"save_cr_sections", R"({"consultationId": ")" + id.to_string() + R"(", "sections": )" +
                                 edited.to_json() + "}"},
        {"finalize_cr", id_body},
        {"generate_cr", id_body},
        {"regenerate_section",
         R"({"args": {"consultationId": ")" + id.to_string() + R"(", "section": "motif"}})"},
        {"retry_cr", id_body},
        {"retranscribe", id_body},
        {"start_recording", R"({"patientRef": "P-2", "motif": null, "consentGiven": true})"},
    };
    for (const auto& [command, body] : writes) {
        SCOPED_TRACE(command);
        auto refused = dispatcher.invoke(command, body);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), storage::backup::restore_pending_message);
    }
    // The message alone would not prove that nothing was written. These checks look for what each
    // kind of command would leave: changed sections, a finalized flag, a queued generation or a
    // new consultation.
    auto kept = repository::compte_rendus::get_by_consultation(*state->db->lock(), id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->sections.motif, "Toux");
    EXPECT_FALSE((*kept)->finalized);
    auto pending = repository::pending_cr::list_pending(*state->db->lock());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
    auto listed = dispatcher.invoke("list_consultations", "{}");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u) << "no consultation was started";
}

}  // namespace
}  // namespace varnel::commands
