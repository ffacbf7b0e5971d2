/*
 * Runs the report commands through the real command table, then checks the replies, the database
 * rows left behind and the requests the local model server recorded. A typical test installs the
 * client, adds a consultation, stores a report if one must already exist, sets the server's answer
 * and then invokes the command. The client comes first because generating or regenerating without
 * one is refused before other checks. The two model commands fail differently: a failed generation
 * with a client queues the consultation in `pending_cr`, a failed regeneration queues nothing.
 * Both leave the stored report as it was.
 */
#include "commands/reports.hpp"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/report_fixture.hpp"
#include "llm/service.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "util/logging.hpp"

namespace varnel::commands {
namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using ::testing::HasSubstr;
using ::testing::Not;

struct Reports : test_support::ReportsFixture {
    // The id is pasted in unescaped, which works because a UUID's text holds just hex digits and
    // hyphens.
    std::string id_body(const Uuid& id) {
        return R"({"consultationId":")" + id.to_string() + R"("})";
    }
    // `section` is quoted here, but `hint` is inserted as raw JSON: the caller supplies the
    // quotes, and the default gives a JSON null rather than the text "null". This command also
    // expects its fields nested under `args`, unlike the ones that take `id_body`.
    std::string regenerate_body(const Uuid& id, const std::string& section,
                                const std::string& hint = "null") {
        return R"({"args":{"consultationId":")" + id.to_string() + R"(","section":")" + section +
               R"(","hint":)" + hint + "}}";
    }
};

// A plain TEST without the fixture: the parser needs no state, database or server.
TEST(ConsultationId, AcceptedFormsAndDescribedRefusals) {
    const std::string canonical = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
    // Upper case, no hyphens, braces and the URN prefix are all spellings of the same value, and
    // `to_string` brings them back to the lowercase hyphenated form.
    for (const std::string& text : {canonical, std::string("6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F"),
                                    std::string("6f1c2d3e4b5a4c6d8e7f0a1b2c3d4e5f"),
                                    "{" + canonical + "}", "urn:uuid:" + canonical}) {
        auto id = reports::parse_consultation_id(text);
        ASSERT_TRUE(id) << text << ": " << id.error().outermost();
        EXPECT_EQ(id->to_string(), canonical) << text;
    }
    struct Refusal {
        std::string text;
        const char* reason;
    };
    // Positions are counted from 1 over the whole text, prefix included: `urn:uuid:` takes 9
    // characters, so a bad 36th character of the UUID is reported at 9 + 36 = 45. The braces must
    // hold the hyphenated form: 32 bare digits are accepted alone, but with braces they make 34
    // characters and are refused for their length.
    const Refusal refusals[] = {
        {"", "longueur 0"},
        {"pas-un-uuid", "longueur 11"},
        {"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5g", "caractère « g » inattendu en position 36"},
        {"6f1c2d3e04b5a-4c6d-8e7f-0a1b2c3d4e5f", "tiret attendu en position 9"},
        {"{" + canonical, "accolade fermante manquante"},
        {"{6f1c2d3e4b5a4c6d8e7f0a1b2c3d4e5f}", "longueur 34"},
        {"urn:uuid:6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5z",
         "caractère « z » inattendu en position 45"},
    };
    for (const auto& refusal : refusals) {
        auto id = reports::parse_consultation_id(refusal.text);
        ASSERT_FALSE(id) << refusal.text;
        // Matching the start pins the prefix and the reason, and leaves whatever follows them free
        // to change.
        EXPECT_THAT(id.error().outermost(),
                    ::testing::StartsWith(std::string("identifiant de consultation invalide : ") +
                                          refusal.reason))
            << refusal.text;
    }
}

TEST_F(Reports, EveryCommandRefusesABadIdBeforeAnythingElse) {
    // With a client installed, the refusals below can't be the missing-client error, which would
    // otherwise be reported first by the commands that need a model.
    install_client();
    for (const char* command :
         {"generate_cr", "get_cr", "copy_cr", "finalize_cr", "is_cr_finalized"}) {
        auto reply = dispatcher.invoke(command, R"({"consultationId":"42"})");
        ASSERT_FALSE(reply) << command;
        EXPECT_THAT(reply.error().outermost(), HasSubstr("identifiant de consultation invalide"))
            << command;
    }
    // Kept out of the loop because its id sits inside `args`.
    auto regenerate = dispatcher.invoke("regenerate_section",
                                        R"({"args":{"consultationId":"42","section":"motif"}})");
    ASSERT_FALSE(regenerate);
    EXPECT_THAT(regenerate.error().outermost(), HasSubstr("identifiant de consultation invalide"));
    // The id is parsed before any side effect. The audit count matters for `finalize_cr`, which
    // writes an audit row even when the consultation has no report.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_cr"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs"), "0");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Reports, WithoutAClientNothingIsAskedOrQueued) {
    // The consultation has a usable transcript, so the absent client is the one thing that can
    // stop the generation.
    const auto id = add_consultation("Bonjour docteur");
    auto generate = dispatcher.invoke("generate_cr", id_body(id));
    ASSERT_FALSE(generate);
    EXPECT_EQ(generate.error().outermost(),
              "LLM non initialisé — configurer la clé dans les paramètres");
    // Without a client the missing client is reported first, even for a bad section.
    auto regenerate = dispatcher.invoke("regenerate_section", regenerate_body(id, "Motif"));
    ASSERT_FALSE(regenerate);
    EXPECT_EQ(regenerate.error().outermost(),
              "LLM non initialisé — configurer la clé dans les paramètres");
    // Unlike a generation that fails with a client installed, this refusal plans no retry.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_cr"), "0");
}

TEST_F(Reports, GenerateStoresTheReportFromAChattyFencedAnswer) {
    install_client();
    const auto id = add_consultation("  Le patient tousse depuis trois jours.  ");
    // The model wraps its JSON in a code fence with a sentence before and after, so the object has
    // to be cut out of the text before it can be parsed.
    server.always(test_support::ok_answer("Voici le compte-rendu :\n```json\n" +
                                          test_support::report_answer("A") +
                                          "\n```\nBonne journée."));
    // Queued beforehand so that the count of 0 further down proves a removal; without this row it
    // would hold even if success never touched the queue.
    ASSERT_TRUE(storage::repository::pending_cr::enqueue(*state->db->lock(), id));

    auto reply = dispatcher.invoke("generate_cr", id_body(id));
    ASSERT_TRUE(reply) << reply.error().full();
    // Comparing the dumped text checks the key order as well as the values, since both sides keep
    // insertion order.
    EXPECT_EQ(reply->dump(), test_support::report_answer("A"));
    EXPECT_EQ(stored_report(id), test_support::report_of("A"));
    EXPECT_EQ(scalar("SELECT model_used FROM compte_rendus"), "Mistral-Test");
    // The doctor has a report now: the queued retry is gone.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_cr"), "0");

    const auto body = nlohmann::json::parse(server.requests().at(0).body);
    // The number is compared as text, so a loss of precision would show: 0.2 held as a float and
    // widened to double prints as 0.20000000298023224.
    EXPECT_EQ(body["temperature"].dump(), "0.2");
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(body["messages"][0]["role"], "system");
    // The spaces around the transcript reach the prompt untouched. Blankness is a separate check:
    // a transcript made of spaces alone is refused as empty.
    EXPECT_THAT(body["messages"][1]["content"].get<std::string>(),
                HasSubstr("=== TRANSCRIPTION ===\n  Le patient tousse depuis trois jours.  \n=== "
                          "FIN TRANSCRIPTION ==="));
}

TEST_F(Reports, EveryFailedGenerationIsQueuedWithItsOutermostMessage) {
    install_client();
    struct Case {
        const char* name;
        std::optional<std::string> transcript;
        HttpResponse response;
        const char* message;
    };
    // The first two cases fail on the transcript, so their messages speak of it and not of the
    // `{}` answer. The last two have a transcript and fail on the HTTP status, then on an answer
    // that holds no JSON.
    const Case cases[] = {
        {"blank transcript", "   ", test_support::ok_answer("{}"), "transcript vide"},
        {"no transcript", std::nullopt, test_support::ok_answer("{}"),
         "aucun transcript pour cette consultation"},
        {"server error", "Toux.", {500, "Internal", "panne"}, "LLM chat"},
        {"unreadable answer", "Toux.", test_support::ok_answer("Je ne sais pas."),
         "parse LLM output as CR JSON"},
    };
    for (const auto& c : cases) {
        server.always(c.response);
        // A new consultation for each case gives each its own queue row and its own earlier
        // report.
        const auto id = add_consultation(c.transcript);
        store_report(id, test_support::report_of("before"));
        ASSERT_TRUE(logging::install(std::nullopt));
        ::testing::internal::CaptureStdout();
        auto reply = dispatcher.invoke("generate_cr", id_body(id));
        // The capture is ended before the first assertion on the reply. A failing ASSERT returns
        // from the test, and a capture left open would make the next CaptureStdout abort.
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(reply) << c.name;
        // The cause's outermost message is appended to a fixed prefix, giving for example
        // "génération CR (en queue pour retry) : transcript vide". The log line carries the same
        // cause after its own prefix.
        EXPECT_EQ(reply.error().outermost(),
                  std::string("génération CR (en queue pour retry) : ") + c.message)
            << c.name;
        EXPECT_THAT(log, HasSubstr(std::string("generate_cr immédiate échouée, mise en queue : ") +
                                   c.message))
            << c.name;
        // The immediate attempt is not counted as a retry, so the row starts at 0. Had nothing
        // been queued, the helper would return "no row" instead.
        EXPECT_EQ(queue_column(id, "attempt_count"), "0") << c.name;
        // A failed generation leaves the stored report as it was.
        EXPECT_EQ(stored_report(id), test_support::report_of("before")) << c.name;
    }
}

TEST_F(Reports, NoPatientTextReachesTheLog) {
    // At debug level, so a detail logged there but hidden at a higher level is caught too.
    ASSERT_TRUE(logging::install(std::string("debug")));
    install_client();
    const auto id = add_consultation("Madame Lefebvre a de la fièvre.");
    // The name is put in the transcript, the stored report and the model's answer, so a leak from
    // any of these sources would show.
    store_report(id, test_support::report_of("Lefebvre"));
    // The JSON breaks off after `"hma": `, so both commands fail to parse it and hold an error
    // whose text contains the name.
    server.always(test_support::ok_answer("{\"motif\": \"Lefebvre\", \"hma\": "));

    ::testing::internal::CaptureStdout();
    auto generated = dispatcher.invoke("generate_cr", id_body(id));
    auto regenerated = dispatcher.invoke("regenerate_section", regenerate_body(id, "hma"));
    const std::string log = ::testing::internal::GetCapturedStdout();
    // The default logging is put back before the checks on the replies, so a failure there can't
    // leave debug output on for later tests.
    ASSERT_TRUE(logging::install(std::nullopt));

    ASSERT_FALSE(generated);
    ASSERT_FALSE(regenerated);
    // The page still gets the answer that failed to parse, as it always did.
    EXPECT_THAT(
        regenerated.error().outermost(),
        HasSubstr("régénération section : parse single-key JSON: {\"motif\": \"Lefebvre\""));
    // Shows that the capture really saw the log. With an empty capture the two negative checks
    // below would pass without proving anything.
    EXPECT_THAT(log, HasSubstr("generate_cr immédiate échouée"));
    EXPECT_THAT(log, Not(HasSubstr("Lefebvre")));
    EXPECT_THAT(log, Not(HasSubstr("fièvre")));
}

TEST_F(Reports, RegenerateChangesOnlyItsSection) {
    install_client();
    const auto id = add_consultation("Examen : tension 12/8.");
    store_report(id, test_support::report_of("old"));
    // Finalized first, to show further down that regenerating a section neither fails on a
    // finalized report nor clears the flag.
    ASSERT_TRUE(dispatcher.invoke("finalize_cr", id_body(id)));
    // The answer also carries a `motif`, which must be dropped because `examen` was the section
    // asked for. The spaces around the new text are kept.
    server.always(test_support::ok_answer(R"({"examen": " TA 120/80 ", "motif": "ignoré"})"));

    auto reply =
        dispatcher.invoke("regenerate_section", regenerate_body(id, "examen", R"(" plus court ")"));
    ASSERT_TRUE(reply) << reply.error().full();
    auto expected = test_support::report_of("old");
    expected.examen = " TA 120/80 ";
    // The reply is the whole report with the new section in place, not the section alone.
    EXPECT_EQ(reply->dump(), expected.to_json());
    EXPECT_EQ(stored_report(id), expected);
    EXPECT_EQ(dispatcher.invoke("is_cr_finalized", id_body(id)).value(), true);

    const auto body = nlohmann::json::parse(server.requests().at(0).body);
    // Regeneration uses its own temperature, 0.3, where generation sends 0.2.
    EXPECT_EQ(body["temperature"].dump(), "0.3");
    const auto user = body["messages"][1]["content"].get<std::string>();
    // The section's present text is quoted in the prompt, so the model rewrites from it.
    EXPECT_THAT(user, HasSubstr("« examen old »"));
    // The double spaces are expected: one belongs to the guillemets and one to the untrimmed hint
    // " plus court ".
    EXPECT_THAT(user, HasSubstr("Indication supplémentaire du médecin : «  plus court  »"));
}

TEST_F(Reports, RegenerateRefusals) {
    install_client();
    const auto with_report = add_consultation("Toux.");
    store_report(with_report, test_support::report_of("old"));
    const auto without_report = add_consultation("Toux.");
    const auto without_transcript = add_consultation(std::nullopt);
    // Valid JSON without a `motif` key, so the last case fails on the missing key and not on
    // parsing.
    server.always(test_support::ok_answer(R"({"hma": "x"})"));

    struct Case {
        Uuid id;
        std::string section;
        std::string message;
        // Whether the case gets as far as a request. The unknown section, the absent transcript
        // and the absent report are all found before the model is asked.
        bool asks_model;
    };
    const Case cases[] = {
        {with_report, "Motif", "régénération section : section inconnue : Motif", false},
        {without_transcript, "motif", "régénération section : aucun transcript", false},
        {without_report, "motif", "régénération section : aucun CR existant à régénérer", false},
        {with_report, "motif", "régénération section : clé 'motif' manquante dans la réponse LLM",
         true},
    };
    // A running total, because the server keeps the requests of earlier cases: the expected counts
    // are 0, 0, 0 and then 1.
    std::size_t asked = 0;
    for (const auto& c : cases) {
        auto reply = dispatcher.invoke("regenerate_section", regenerate_body(c.id, c.section));
        ASSERT_FALSE(reply) << c.message;
        EXPECT_EQ(reply.error().outermost(), c.message);
        if (c.asks_model) ++asked;
        EXPECT_EQ(server.requests().size(), asked) << c.message;
    }
    server.always({503, "Unavailable", "maintenance"});
    auto down = dispatcher.invoke("regenerate_section", regenerate_body(with_report, "hma"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().outermost(), "régénération section : LLM chat (regenerate)");
    EXPECT_EQ(stored_report(with_report), test_support::report_of("old"));
    // None of these failures is queued: `pending_cr` is for generations.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_cr"), "0");

    // Both fields are wrong here, and the numeric `section` is what gets reported: the types
    // inside `args` are checked before the id is parsed.
    auto ill_typed =
        dispatcher.invoke("regenerate_section", R"({"args":{"consultationId":"x","section":3}})");
    ASSERT_FALSE(ill_typed);
    EXPECT_THAT(ill_typed.error().outermost(),
                HasSubstr("commande regenerate_section : argument « args » invalide"));
}

// Two sections regenerated at the same time: the second write keeps the
// first one's new text instead of writing back the report it started from.
TEST_F(Reports, ConcurrentRegenerationsKeepEachOthersSection) {
    install_client();
    const auto id = add_consultation("Toux et fièvre.");
    store_report(id, test_support::report_of("old"));
    // Both requests are held until both have arrived: each regeneration has
    // read the old report before either writes.
    std::promise<void> both_arrived;
    // Shared because two handler calls wait on it at the same time, which a plain future doesn't
    // allow.
    auto arrived = both_arrived.get_future().share();
    // Both handler calls can see a count of 2, and a second `set_value` on the same promise would
    // throw.
    std::once_flag once;
    server.set_handler([&](const HttpRequest& request) {
        // The count has to include the request being handled: the second one to arrive then sees 2
        // and releases both. The handler calls must run in parallel, or the first would wait out
        // its time alone.
        if (server.requests().size() >= 2) std::call_once(once, [&] { both_arrived.set_value(); });
        (void)arrived.wait_for(std::chrono::seconds(30));
        // The answer is chosen from the section named in the prompt, since the order in which the
        // two requests arrive is not fixed.
        const bool hma = request.body.find("la section `hma`") != std::string::npos;
        return test_support::ok_answer(hma ? R"({"hma": "hma new"})"
                                           : R"({"examen": "examen new"})");
    });

    // The async policy gives each call its own thread at once. A deferred call would start only at
    // `get()`, and the two requests could not overlap.
    auto first = std::async(std::launch::async, [&] {
        return dispatcher.invoke("regenerate_section", regenerate_body(id, "hma"));
    });
    auto second = std::async(std::launch::async, [&] {
        return dispatcher.invoke("regenerate_section", regenerate_body(id, "examen"));
    });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    // Either write may come last, and both orders must give this same report.
    auto expected = test_support::report_of("old");
    expected.hma = "hma new";
    expected.examen = "examen new";
    EXPECT_EQ(stored_report(id), expected);
}

TEST_F(Reports, ReadingCopyingAndFinalizing) {
    const auto id = add_consultation("Toux.");
    // A missing report is a normal JSON null for `get_cr` but an error for `copy_cr`. No client is
    // installed, as none of the commands here asks the model.
    EXPECT_EQ(dispatcher.invoke("get_cr", id_body(id)).value(), nullptr);
    auto copy = dispatcher.invoke("copy_cr", id_body(id));
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().outermost(), "aucun CR pour cette consultation");
    EXPECT_EQ(dispatcher.invoke("is_cr_finalized", id_body(id)).value(), false);
    // Finalizing without a report changes nothing but is still audited.
    ASSERT_TRUE(dispatcher.invoke("finalize_cr", id_body(id)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs WHERE event = 'cr_finalized'"), "1");

    auto report = test_support::report_of("x");
    // Spaces tell the two readers apart: `get_cr` returns the section as stored, while `copy_cr`
    // renders it trimmed under its heading.
    report.motif = "  Toux  ";
    store_report(id, report);
    EXPECT_EQ(dispatcher.invoke("get_cr", id_body(id)).value().dump(), report.to_json());
    EXPECT_EQ(dispatcher.invoke("copy_cr", id_body(id)).value(), llm::render_plain_text(report));
    EXPECT_THAT(dispatcher.invoke("copy_cr", id_body(id)).value().get<std::string>(),
                HasSubstr("MOTIF\nToux\n\n"));

    EXPECT_EQ(dispatcher.invoke("finalize_cr", id_body(id)).value(), nullptr);
    EXPECT_EQ(dispatcher.invoke("finalize_cr", id_body(id)).value(), nullptr);
    EXPECT_EQ(dispatcher.invoke("is_cr_finalized", id_body(id)).value(), true);
    // One row per call: one from before the report existed and two after it, the last of them on a
    // report already finalized.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM audit_logs WHERE event = 'cr_finalized' AND resource_id = '" +
               id.to_string() + "' AND details_json IS NULL"),
        "3");
}

TEST_F(Reports, TheTranscriptIsReadWithWhetherItIsCompleteOrDeleted) {
    namespace progress = storage::repository::transcription_progress;
    const auto finished = add_consultation("Toux depuis trois jours. Pas de fièvre.");
    const auto none = add_consultation(std::nullopt);
    const auto catching_up = add_consultation(std::nullopt);
    const auto deleted = add_consultation("Douleur thoracique.");
    {
        // The block ends the hold on the connection before the commands below need the database
        // themselves.
        auto connection = state->db->lock();
        ASSERT_TRUE(progress::begin(*connection, catching_up, 16000));
        ASSERT_TRUE(progress::advance(*connection, catching_up, "Bonjour docteur", 0.8F, 48000, 1));
        ASSERT_TRUE(storage::repository::retention::purge_transcript(*connection, deleted, time::now()));
    }
    struct Case {
        const char* name;
        Uuid id;
        const char* text;
        bool complete;
        bool purged;
    };
    // `complete` means that no transcription is still under way, not that there is text: a
    // consultation without a transcript is complete and empty. `purged` is what tells a deleted
    // transcript from one that was never there.
    const Case cases[] = {
        {"complete", finished, "Toux depuis trois jours. Pas de fièvre.", true, false},
        {"no transcript", none, "", true, false},
        {"still transcribing", catching_up, "Bonjour docteur", false, false},
        {"deleted by retention", deleted, "", true, true},
    };
    for (const auto& c : cases) {
        auto reply = dispatcher.invoke("get_transcript", id_body(c.id));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().full();
        EXPECT_EQ(reply->dump(), nlohmann::ordered_json({{"consultation_id", c.id.to_string()},
                                                         {"text", c.text},
                                                         {"complete", c.complete},
                                                         {"purged", c.purged}})
                                     .dump())
            << c.name;
    }
    // The text grows as the transcription catches up, and is complete at the end.
    {
        auto connection = state->db->lock();
        // The final text replaces the partial one and is not appended to it.
        ASSERT_TRUE(progress::complete(*connection, catching_up, "Bonjour docteur, j'ai mal.", 0.9F));
    }
    auto done = dispatcher.invoke("get_transcript", id_body(catching_up));
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ((*done)["text"], "Bonjour docteur, j'ai mal.");
    EXPECT_EQ((*done)["complete"], true);

    // This command is not in the list of the bad-id test above, so its refusal is checked here.
    auto refused = dispatcher.invoke("get_transcript", R"({"consultationId":"42"})");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().outermost(), HasSubstr("identifiant de consultation invalide"));
}

TEST_F(Reports, TheDoctorsCorrectionsAreStoredAndUsedByCopyAndRegeneration) {
    install_client();
    const auto id = add_consultation("Toux depuis trois jours.");
    store_report(id, test_support::report_of("brouillon"));
    ASSERT_TRUE(dispatcher.invoke("finalize_cr", id_body(id)));
    // The untouched columns are joined into one string to compare before and after the save.
    // `ifnull` is needed because in SQL a NULL operand makes the whole concatenation NULL, which
    // would hide a change in the other columns.
    const auto identity =
        scalar("SELECT id || ' ' || generated_at || ' ' || ifnull(model_used, '-') || ' ' || finalized "
               "FROM compte_rendus");

    auto edited = test_support::report_of("brouillon");
    edited.hma = "Toux sèche depuis 3 jours, corrigé par le médecin.";
    // The sections go in as a JSON object, not as a quoted string; the last refusal below shows
    // that a string is turned down.
    const std::string body = R"({"consultationId": ")" + id.to_string() + R"(", "sections": )" + edited.to_json() + "}";
    auto saved = dispatcher.invoke("save_cr_sections", body);
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(saved->dump(), edited.to_json());
    EXPECT_EQ(stored_report(id), edited);
    EXPECT_EQ(scalar("SELECT id || ' ' || generated_at || ' ' || ifnull(model_used, '-') || ' ' || finalized "
                     "FROM compte_rendus"),
              identity)
        << "only the text changes";
    EXPECT_THAT(dispatcher.invoke("copy_cr", id_body(id)).value().get<std::string>(),
                HasSubstr("corrigé par le médecin"));

    // Regenerating another section keeps the correction.
    server.always(test_support::ok_answer(R"({"examen": "TA 120/80"})"));
    // The regeneration must start from the saved text. If it wrote back an earlier draft around
    // the new `examen`, the corrected `hma` would be lost.
    ASSERT_TRUE(dispatcher.invoke("regenerate_section", regenerate_body(id, "examen", "null")));
    EXPECT_EQ(stored_report(id).value().hma, edited.hma);

    struct Refusal {
        std::string body;
        std::string message;
    };
    const auto other = add_consultation("Sans compte-rendu.");
    // Saving updates an existing report and doesn't create one, and it wants the full set of
    // sections: a lone `motif` is refused, not merged. A value that isn't an object is stopped
    // earlier, with a message naming the command and the argument.
    for (const auto& refusal : std::vector<Refusal>{
             {R"({"consultationId": ")" + other.to_string() + R"(", "sections": )" + edited.to_json() + "}",
              "aucun CR pour cette consultation"},
             {R"({"consultationId": ")" + id.to_string() + R"(", "sections": {"motif": "seul"}})",
              "sections du compte-rendu invalides"},
             {R"({"consultationId": ")" + id.to_string() + R"(", "sections": "texte"})",
              "commande save_cr_sections : argument « sections » invalide, attendu un objet"},
         }) {
        auto refused = dispatcher.invoke("save_cr_sections", refusal.body);
        ASSERT_FALSE(refused) << refusal.body;
        EXPECT_EQ(refused.error().outermost(), refusal.message);
    }
    EXPECT_EQ(stored_report(id).value().hma, edited.hma);
}

}  // namespace
}  // namespace varnel::commands
