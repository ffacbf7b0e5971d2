/*
 * Drives the letter, patient instruction and writing profile commands through the dispatcher,
 * against a test database and a local HTTP server standing in for the language model. A typical
 * test stores a consultation, sets the server's canned answer, invokes a command with a JSON body,
 * then checks the reply, the request the server recorded and the rows left in the database.
 * Request indexes count the calls made since the test began, so inserting a model call shifts the
 * later indexes. The canned answer stays in force until the next one is set.
 */
#include "llm/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/letters.hpp"
#include "commands/reports.hpp"
#include "llm/prompt.hpp"
#include "llm/queue.hpp"
#include "llm/report_fixture.hpp"
#include "sidecar_installer/closed_port.hpp"
#include "storage/backup/backup.hpp"
#include "storage/repository/letters.hpp"
#include "storage/repository/patient_instructions.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcription_progress.hpp"
#include "storage/repository/writing_profile.hpp"
#include "support/files.hpp"

namespace varnel::commands {
namespace {

using test_support::HttpResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Stored with the consultations and looked up again in the recorded prompts, so both sides of
// those checks follow a change to this text.
constexpr const char* transcript = "Le patient décrit une douleur thoracique à l'effort.";

// Adds request bodies and readers for recorded requests and audit rows to the shared report
// fixture. GoogleTest builds a fresh instance for each test, so a test must install its own client
// and create its own consultations.
struct DocumentCommands : test_support::ReportsFixture {
    // A consultation ready for letters: a complete transcript and a report.
    Uuid ready_consultation() {
        // The consultation comes first because the report is stored under its id. Expectations
        // call report_of("R") again to rebuild the same report and compare it with the prompt.
        const auto id = add_consultation(transcript);
        store_report(id, test_support::report_of("R"));
        return id;
    }

    // The question carries two spaces at each end on purpose, so that replies and prompts can show
    // it trimmed. The extra text is spliced in raw before the closing brace: it must start with a
    // comma and hold valid JSON members, as in ,"recipientName":"X".
    static std::string letter_body(const Uuid& id, const std::string& extra = {}) {
        return R"({"consultationId":")" + id.to_string() +
               R"(","specialty":"cardiologue","question":"  Faut-il une épreuve d'effort ?  ",)"
               R"("urgency":"rapide")" +
               extra + "}";
    }

    // Enough for the commands that take nothing but a consultation, such as generate_instructions,
    // list_documents and generate_cr.
    static std::string id_body(const Uuid& id) {
        return R"({"consultationId":")" + id.to_string() + R"("})";
    }

    // Returns void because ASSERT_TRUE needs a void function. A failed assertion leaves this
    // helper alone: the test is marked as failed, but its body carries on with the next line.
    void set_profile(const nlohmann::json& profile) {
        auto reply = dispatcher.invoke("set_writing_profile", profile.dump());
        ASSERT_TRUE(reply) << reply.error().full();
    }

    // The RPPS number is padded with a space on each side so that tests can see it trimmed. It has
    // 11 digits, the length the command insists on. Callers vary the preferences and overwrite a
    // single field when they need an invalid profile.
    static nlohmann::json full_profile(const std::string& preferences) {
        return {{"preferences", preferences},
                {"signatureName", "Dr Claire Dubois"},
                {"signatureTitle", ""},
                {"signatureRpps", " 10101010101 "},
                {"signatureAddress", "3 rue des Lilas"},
                {"signaturePhone", "01 02 03 04 05"}};
    }

    // Takes a zero-based index into the requests received so far. The call to at() throws if that
    // request was never made, which fails the test instead of reading past the end. The user
    // message is the second in the list, after the system one.
    std::string user_message(std::size_t request) {
        const auto body = nlohmann::json::parse(server.requests().at(request).body);
        return body["messages"][1]["content"].get<std::string>();
    }

    // Same lookup as user_message, on the first message of the list.
    std::string system_message(std::size_t request) {
        const auto body = nlohmann::json::parse(server.requests().at(request).body);
        return body["messages"][0]["content"].get<std::string>();
    }

    // Gives the count as text, the way scalar returns it, so callers compare with "2" and not 2.
    // The event name goes into the SQL between quotes as it is, which suits the plain literals
    // used here.
    std::string events_of(const std::string& event) {
        return scalar("SELECT count(*) FROM audit_logs WHERE event = '" + event + "'");
    }
};

// The whole road of a letter: asked with the doctor's inputs, written from
// the transcript and the report with the doctor's preferences, signed by us,
// stored, listed, edited, copied and deleted, each step audited.
TEST_F(DocumentCommands, ALetterIsWrittenStoredListedEditedCopiedAndDeleted) {
    // The client and the profile must both be in place before the letter is asked for: the first
    // carries the request, the second supplies the preferences and the signature.
    install_client();
    const auto id = ready_consultation();
    set_profile(full_profile("TA en mmHg"));
    server.always(test_support::ok_answer(
        R"({"courrier": "  Cher confrère, chère consœur,\n\nJe vous adresse…  "})"));

    // The recipient is the one optional input here and is padded with spaces; the reply must hold
    // "Dr Anne Martin" without them.
    auto reply = dispatcher.invoke("generate_letter",
                                   letter_body(id, R"(,"recipientName":" Dr Anne Martin ")"));
    ASSERT_TRUE(reply) << reply.error().full();
    // Kept as a copy, since later steps compare the listed and edited letters with this first
    // state.
    const auto letter = *reply;
    EXPECT_EQ(letter["consultationId"], id.to_string());
    EXPECT_EQ(letter["specialty"], "cardiologue");
    EXPECT_EQ(letter["recipientName"], "Dr Anne Martin");
    EXPECT_EQ(letter["question"], "Faut-il une épreuve d'effort ?");
    EXPECT_EQ(letter["urgency"], "rapide");
    EXPECT_EQ(letter["model"], "Mistral-Test");
    // Null until the doctor changes the text; the update further down must turn it into a value.
    EXPECT_EQ(letter["editedAt"], nullptr);
    EXPECT_TRUE(time::parse_rfc3339(letter["generatedAt"].get<std::string>()));
    // The signature block is ours, after the model's text.
    EXPECT_EQ(letter["body"],
              "Cher confrère, chère consœur,\n\nJe vous adresse…\n\nDr Claire Dubois\nRPPS : "
              "10101010101\n3 rue des Lilas\nTél. : 01 02 03 04 05");

    // One command makes exactly one call to the model, which the request indexes in this test
    // depend on.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(request["response_format"]["type"], "json_object");
    // The system prompt must be the fixed one: the doctor's inputs and preferences travel in the
    // user message.
    EXPECT_EQ(system_message(0), llm::prompt::letter_system_prompt());
    const auto user = user_message(0);
    // Checked as one block, so the order of the four lines and their line breaks count as well as
    // the values. The question appears trimmed between the guillemets.
    EXPECT_THAT(user,
                HasSubstr("Spécialité du destinataire : cardiologue\n"
                          "Nom du destinataire : Dr Anne Martin\n"
                          "Question posée par le médecin : « Faut-il une épreuve d'effort ? »\n"
                          "Urgence : rapide\n"));
    EXPECT_THAT(user, HasSubstr(llm::render_plain_text(test_support::report_of("R"))));
    EXPECT_THAT(user, HasSubstr(std::string("=== TRANSCRIPTION ===\n") + transcript));
    EXPECT_THAT(user, HasSubstr("« TA en mmHg »"));
    // The preferences go to the model but the signature does not. The whole request body is
    // searched, not just the user message, so the name and number may not appear in any field.
    EXPECT_THAT(server.requests().at(0).body, Not(HasSubstr("Claire Dubois")));
    EXPECT_THAT(server.requests().at(0).body, Not(HasSubstr("10101010101")));

    const auto letter_id = letter["id"].get<std::string>();
    auto listed = dispatcher.invoke("list_documents", id_body(id));
    ASSERT_TRUE(listed) << listed.error().full();
    // Compared as text, so the order of the keys counts: ordered_json keeps letters before
    // instructions, where plain nlohmann::json would sort them. Instructions that were never
    // written are listed as null.
    EXPECT_EQ(listed->dump(),
              nlohmann::ordered_json({{"letters", {letter}}, {"instructions", nullptr}}).dump());

    auto edited = dispatcher.invoke(
        "update_letter", nlohmann::json{{"letterId", letter_id}, {"body", "Texte corrigé"}}.dump());
    ASSERT_TRUE(edited) << edited.error().full();
    EXPECT_EQ((*edited)["body"], "Texte corrigé");
    EXPECT_NE((*edited)["editedAt"], nullptr);
    // An edit sets its own date and leaves the generation date alone.
    EXPECT_EQ((*edited)["generatedAt"], letter["generatedAt"]);

    auto copied = dispatcher.invoke("copy_document",
                                    nlohmann::json{{"kind", "letter"}, {"id", letter_id}}.dump());
    ASSERT_TRUE(copied) << copied.error().full();
    // Copying gives the text as edited, not the one the model wrote.
    EXPECT_EQ(*copied, "Texte corrigé");

    // A second letter comes after the first in the list.
    server.always(test_support::ok_answer(R"({"courrier": "Deuxième"})"));
    // No extra members this time, so the recipient is absent: the letter stores null and the
    // prompt says "non précisé".
    ASSERT_TRUE(dispatcher.invoke("generate_letter", letter_body(id)));
    auto two = dispatcher.invoke("list_documents", id_body(id));
    ASSERT_TRUE(two);
    ASSERT_EQ((*two)["letters"].size(), 2u);
    EXPECT_EQ((*two)["letters"][0]["id"], letter_id);
    EXPECT_EQ((*two)["letters"][1]["recipientName"], nullptr);
    EXPECT_THAT(user_message(1), HasSubstr("Nom du destinataire : non précisé\n"));

    ASSERT_TRUE(dispatcher.invoke("delete_letter", nlohmann::json{{"letterId", letter_id}}.dump()));
    // Deleting twice tells a removed letter from one that was there: the second call is refused,
    // and so adds no second letter_deleted event to the count below.
    auto gone = dispatcher.invoke("delete_letter", nlohmann::json{{"letterId", letter_id}}.dump());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().outermost(), "Ce courrier n'existe plus.");
    EXPECT_EQ((*dispatcher.invoke("list_documents", id_body(id)))["letters"].size(), 1u);

    // Two letters were generated, while one was edited, copied and deleted.
    EXPECT_EQ(events_of("letter_generated"), "2");
    EXPECT_EQ(events_of("letter_edited"), "1");
    EXPECT_EQ(events_of("letter_copied"), "1");
    EXPECT_EQ(events_of("letter_deleted"), "1");
    // The audit row outlives the letter. It is found by the letter's id and its details still name
    // the consultation.
    EXPECT_EQ(scalar("SELECT details_json FROM audit_logs WHERE event = 'letter_deleted' AND "
                     "resource_id = '" +
                     letter_id + "'"),
              R"({"consultation_id":")" + id.to_string() + R"("})");
}

// Unlike letters, which add up, a consultation holds one set of instructions: asking again
// overwrites the text, even one the doctor has edited.
TEST_F(DocumentCommands, InstructionsAreWrittenForThePatientAndReplacedWhenAskedAgain) {
    install_client();
    const auto id = ready_consultation();
    server.always(test_support::ok_answer(R"({"consignes": "Reposez-vous."})"));
    auto first = dispatcher.invoke("generate_instructions", id_body(id));
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ((*first)["body"], "Reposez-vous.");
    EXPECT_EQ((*first)["consultationId"], id.to_string());
    EXPECT_EQ(system_message(0), llm::prompt::instructions_system_prompt());
    // With no profile saved yet, the message must equal the prompt built without preferences,
    // character for character.
    EXPECT_EQ(user_message(0),
              llm::prompt::user_prompt_instructions(transcript, test_support::report_of("R")));

    // This edit is here to be lost: the next generation must replace both the text and its edit
    // date.
    auto edited = dispatcher.invoke(
        "update_instructions",
        nlohmann::json{{"consultationId", id.to_string()}, {"body", "Reposez-vous deux jours."}}
            .dump());
    ASSERT_TRUE(edited) << edited.error().full();
    EXPECT_NE((*edited)["editedAt"], nullptr);

    // No signature under the instructions, and preferences reach them too.
    set_profile(full_profile("Phrases très courtes"));
    server.always(test_support::ok_answer(R"({"consignes": "Buvez beaucoup."})"));
    auto second = dispatcher.invoke("generate_instructions", id_body(id));
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ((*second)["body"], "Buvez beaucoup.");
    // Null again after the edit above, so the new text does not pass for one the doctor has
    // corrected.
    EXPECT_EQ((*second)["editedAt"], nullptr);
    EXPECT_THAT(user_message(1), HasSubstr("« Phrases très courtes »"));
    EXPECT_EQ((*dispatcher.invoke("list_documents", id_body(id)))["instructions"].dump(),
              second->dump());
    // Instructions are copied by the id of their consultation, whereas a letter is copied by its
    // own id.
    EXPECT_EQ(dispatcher
                  .invoke("copy_document",
                          nlohmann::json{{"kind", "instructions"}, {"id", id.to_string()}}.dump())
                  .value(),
              "Buvez beaucoup.");
    // Replacing the text does not replace its history: both generations stay in the audit.
    EXPECT_EQ(events_of("instructions_generated"), "2");
    EXPECT_EQ(events_of("instructions_edited"), "1");
    EXPECT_EQ(events_of("instructions_copied"), "1");
}

// What the model answered cannot be read, or the service cannot be reached:
// the doctor gets a French sentence and nothing is stored or audited.
TEST_F(DocumentCommands, FailedGenerationsAreToldInFrenchAndStoreNothing) {
    install_client();
    const auto id = ready_consultation();
    // The name appears only in failure output, to tell which answer broke the expectation.
    struct Case {
        const char* name;
        HttpResponse response;
        const char* message;
    };
    // Each answer must fail for both commands. In "key twice" the letter key is repeated, which an
    // ordinary nlohmann parse would accept by keeping one value, and the instructions key is
    // absent. In "wrong key" both keys exist but hold the number 3 instead of text.
    const Case cases[] = {
        {"not JSON", test_support::ok_answer("Cher confrère, voici le courrier."),
         "Réponse du service de rédaction illisible : rien n'a été enregistré. Réessayez."},
        {"key twice", test_support::ok_answer(R"({"courrier": "A", "courrier": "B"})"),
         "Réponse du service de rédaction illisible : rien n'a été enregistré. Réessayez."},
        {"wrong key", test_support::ok_answer(R"({"consignes": 3, "courrier": 3})"),
         "Réponse du service de rédaction illisible : rien n'a été enregistré. Réessayez."},
        {"no choice",
         {200, "OK", R"({"choices": []})"},
         "Réponse du service de rédaction illisible : rien n'a été enregistré. Réessayez."},
        {"refused key",
         {401, "Unauthorized", "{}"},
         "Clé refusée par le service de rédaction : vérifiez-la dans les Paramètres."},
        {"quota",
         {429, "Too Many Requests", "{}"},
         "Quota du service de rédaction dépassé : réessayez dans un moment."},
        {"outage",
         {503, "Service Unavailable", "panne"},
         "Le service de rédaction a répondu 503 Service Unavailable : réessayez dans un moment."},
    };
    for (const auto& c : cases) {
        // Replaces the previous canned answer, so both commands below get this case's response.
        server.always(c.response);
        for (const char* command : {"generate_letter", "generate_instructions"}) {
            // Wrapped in std::string because comparing two const char* would compare addresses,
            // not text.
            const std::string body =
                std::string(command) == "generate_letter" ? letter_body(id) : id_body(id);
            auto reply = dispatcher.invoke(command, body);
            ASSERT_FALSE(reply) << c.name << " " << command;
            EXPECT_EQ(reply.error().outermost(), c.message) << c.name << " " << command;
        }
    }

    // From here the failure is in the connection itself and not in an answer. The client is
    // replaced by one aimed at the closed port, and closed stays alive until the end of the test,
    // beyond the last command that uses its address.
    server.stop();
    test_support::ClosedPort closed;
    state->set_llm(test_support::make_client(test_support::ovh_provider(closed.origin() + "/v1")));
    for (const char* command : {"generate_letter", "generate_instructions"}) {
        const std::string body =
            std::string(command) == "generate_letter" ? letter_body(id) : id_body(id);
        auto offline = dispatcher.invoke(command, body);
        ASSERT_FALSE(offline) << command;
        EXPECT_EQ(offline.error().outermost(),
                  "Service de rédaction injoignable : vérifiez la connexion à Internet, puis "
                  "réessayez.")
            << command;
    }
    // Counted once after all the failures, so a single row written by any of them would show. The
    // audit table must be entirely empty, which also means that preparing the consultation logs
    // nothing.
    EXPECT_EQ(scalar("SELECT count(*) FROM letters"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM patient_instructions"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), "0");
}

// Refused before the model is asked: bad inputs, a transcript that is not
// complete or was deleted, no report, no client, a restore staged.
TEST_F(DocumentCommands, RefusalsComeBeforeTheModelIsAsked) {
    // One consultation for each state: ready, without a report, with its transcript purged, and
    // with a transcription begun again. The last two do have a report, so their refusal can only
    // come from the transcript.
    const auto id = ready_consultation();
    const auto no_report = add_consultation(transcript);
    const auto purged = ready_consultation();
    const auto running = ready_consultation();
    {
        // The inner block ends the life of this connection lock before the first command needs the
        // database.
        auto connection = state->db->lock();
        ASSERT_TRUE(
            storage::repository::retention::purge_transcript(*connection, purged, time::now()));
        ASSERT_TRUE(
            storage::repository::transcription_progress::begin(*connection, running, 16000));
    }
    // Must run before install_client, as it checks the refusal given when no client is set. The
    // consultation is otherwise ready, so nothing else stands in the way.
    auto no_client = dispatcher.invoke("generate_letter", letter_body(id));
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error().outermost(), reports::no_client_message);

    install_client();
    // An answer both commands would accept: if a check let a request through, the command would
    // succeed and the assertion on its refusal would fail.
    server.always(test_support::ok_answer(R"({"courrier": "x", "consignes": "x"})"));
    // Takes every field as an argument, unlike letter_body, so that a case can spoil one of them
    // and keep the rest valid.
    const auto with = [](const Uuid& consultation, const std::string& specialty,
                         const std::string& question, const std::string& urgency) {
        return nlohmann::json{{"consultationId", consultation.to_string()},
                              {"specialty", specialty},
                              {"question", question},
                              {"urgency", urgency}}
            .dump();
    };
    // Holds std::string rather than const char* because many bodies are built at run time from ids
    // and must be owned by the table.
    struct Case {
        std::string command;
        std::string body;
        std::string message;
    };
    // The cases also fix finer points. Specialties match by exact case, so "Cardiologue" is
    // unknown while "cardiologue" is accepted. A question of blanks, tabs and line breaks counts
    // as none. The letter for a random id reaches the transcript check, which shows that
    // "infirmier·e" and "urgent" passed the earlier ones.
    const Case cases[] = {
        {"generate_letter", with(id, "Cardiologue", "Q ?", "rapide"),
         "Spécialité du destinataire inconnue : choisissez-la dans la liste."},
        {"generate_letter", with(id, "cardiologue", " \n\t ", "rapide"),
         "Indiquez la question posée au confrère ou à la consœur."},
        {"generate_letter", with(id, "cardiologue", "Q ?", "très urgent"),
         "Urgence inconnue : choisissez habituel, rapide ou urgent."},
        {"generate_letter", with(Uuid::new_v4(), "infirmier·e", "Q ?", "urgent"),
         "Aucune transcription pour cette consultation : rien à rédiger."},
        {"generate_letter",
         R"({"consultationId":"42","specialty":"ORL","question":"Q","urgency":"urgent"})",
         "identifiant de consultation invalide : longueur 2 (attendu 36 caractères avec tirets ou "
         "32 chiffres hexadécimaux)"},
        {"generate_letter", with(no_report, "ORL", "Q ?", "habituel"),
         "Rédigez d'abord le compte-rendu : le courrier s'appuie sur lui."},
        {"generate_instructions", id_body(no_report),
         "Rédigez d'abord le compte-rendu : les consignes s'appuient sur lui."},
        {"generate_letter", with(purged, "ORL", "Q ?", "habituel"),
         std::string(letters::transcript_purged)},
        {"generate_instructions", id_body(purged), std::string(letters::transcript_purged)},
        {"generate_letter", with(running, "ORL", "Q ?", "habituel"),
         std::string(letters::transcript_incomplete)},
        {"generate_instructions", id_body(running), std::string(letters::transcript_incomplete)},
        {"update_letter", R"({"letterId":")" + Uuid::new_v4().to_string() + R"(","body":"x"})",
         "Ce courrier n'existe plus."},
        {"update_letter", R"({"letterId":"nope","body":"x"})",
         "identifiant de courrier invalide : \"nope\""},
        {"update_instructions", R"({"consultationId":")" + id.to_string() + R"(","body":"x"})",
         "Aucune consigne pour cette consultation."},
        {"copy_document", R"({"kind":"report","id":")" + id.to_string() + R"("})",
         "Type de document inconnu : « letter » ou « instructions » attendu."},
        {"generate_letter", R"({"consultationId":")" + id.to_string() + R"(","specialty":"ORL"})",
         "commande generate_letter : argument manquant « question »"},
    };
    for (const auto& c : cases) {
        auto reply = dispatcher.invoke(c.command, c.body);
        ASSERT_FALSE(reply) << c.body;
        EXPECT_EQ(reply.error().outermost(), c.message) << c.body;
    }
    // This is what proves the refusals come first: after the whole table, the server has received
    // nothing.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM letters"), "0");
    // Limited to letter and instructions events, so rows logged by other steps, such as the purge,
    // cannot disturb the count.
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE event LIKE 'letter%' OR event LIKE "
                     "'instructions%'"),
              "0");
}

// A profile is accepted or refused as a whole: one bad field must leave every stored field as it
// was.
TEST_F(DocumentCommands, TheWritingProfileIsCheckedAndStoredWhole) {
    auto empty = dispatcher.invoke("get_writing_profile", "");
    ASSERT_TRUE(empty);
    // Reading before any save is not an error: the reply carries all six fields. The comparison is
    // on text, so their order counts too.
    EXPECT_EQ(empty->dump(),
              R"({"preferences":"","signatureName":"","signatureTitle":"","signatureRpps":"",)"
              R"("signatureAddress":"","signaturePhone":""})");

    set_profile(full_profile("TA en mmHg, pas de phrase sur le consentement"));
    auto stored = dispatcher.invoke("get_writing_profile", "{}");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["preferences"], "TA en mmHg, pas de phrase sur le consentement");
    // Saved as " 10101010101 " and read back without the spaces.
    EXPECT_EQ((*stored)["signatureRpps"], "10101010101");

    // One character over the limit of 1,000, with the other fields valid, so the length alone can
    // cause the refusal.
    auto too_long = full_profile(std::string(1001, 'a'));
    auto bad_rpps = full_profile("");
    // Ten digits, one fewer than required.
    bad_rpps["signatureRpps"] = "1010101010";
    // std::pair deduces its types by value, so both messages decay to const char* and the two
    // pairs share one type, which the braced list needs.
    for (const auto& [profile, message] :
         {std::pair{too_long, "Les préférences de rédaction dépassent 1 000 caractères."},
          std::pair{bad_rpps, "Le numéro RPPS compte 11 chiffres."}}) {
        auto refused = dispatcher.invoke("set_writing_profile", profile.dump());
        ASSERT_FALSE(refused) << message;
        EXPECT_EQ(refused.error().outermost(), message);
    }
    // Both refused profiles carried other preferences than the stored one, so a partial save would
    // show in this comparison.
    EXPECT_EQ(dispatcher.invoke("get_writing_profile", "")->dump(), stored->dump());
}

// A restore staged for the next start replaces the database: nothing is
// written meanwhile, and the doctor is told why; copying still works.
TEST_F(DocumentCommands, NothingIsWrittenWhileARestoreIsStaged) {
    install_client();
    const auto id = ready_consultation();
    server.always(test_support::ok_answer(R"({"courrier": "Lettre", "consignes": "Consignes"})"));
    // Both documents must exist before the restore is staged, since generating them is refused
    // afterwards.
    auto letter = dispatcher.invoke("generate_letter", letter_body(id));
    ASSERT_TRUE(letter) << letter.error().full();
    ASSERT_TRUE(dispatcher.invoke("generate_instructions", id_body(id)));
    // Counted after the two generations, to be compared once the refused commands have run.
    const auto requests = server.requests().size();
    const std::string letter_id = (*letter)["id"];

    // A file at this path is enough to mark a restore as staged; here it holds plain text rather
    // than a database.
    test_support::write_file(storage::backup::imported_path(state->data_dir), "staged");
    // Every body is valid and points at existing documents, so the staged restore is the one
    // reason left to refuse. A new command that writes documents or the profile belongs in this
    // list.
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"generate_letter", letter_body(id)},
        {"generate_instructions", id_body(id)},
        {"update_letter", nlohmann::json{{"letterId", letter_id}, {"body", "x"}}.dump()},
        {"delete_letter", nlohmann::json{{"letterId", letter_id}}.dump()},
        {"update_instructions",
         nlohmann::json{{"consultationId", id.to_string()}, {"body", "x"}}.dump()},
        {"set_writing_profile", full_profile("x").dump()},
    };
    for (const auto& [command, body] : writes) {
        auto refused = dispatcher.invoke(command, body);
        ASSERT_FALSE(refused) << command;
        EXPECT_EQ(refused.error().outermost(), storage::backup::restore_pending_message) << command;
    }
    // Generation was refused before reaching the model, not after its answer came back.
    EXPECT_EQ(server.requests().size(), requests);
    // Still the first text: the update and the deletion above changed nothing. No signature
    // follows it, as no profile was saved in this test.
    EXPECT_EQ(
        dispatcher
            .invoke("copy_document", nlohmann::json{{"kind", "letter"}, {"id", letter_id}}.dump())
            .value(),
        "Lettre");
    EXPECT_EQ(scalar("SELECT body FROM patient_instructions"), "Consignes");
    // No profile was saved earlier in this test, so a single row would mean the refused command
    // had written it.
    EXPECT_EQ(scalar("SELECT count(*) FROM writing_profile"), "0");
}

// The preferences reach the report, its regenerated sections and the
// retry queue's reports; without them the messages are as they were.
TEST_F(DocumentCommands, PreferencesReachEveryReportRequest) {
    install_client();
    const auto id = add_consultation(transcript);
    server.always(test_support::ok_answer(test_support::report_answer("A")));
    ASSERT_TRUE(dispatcher.invoke("generate_cr", id_body(id)));
    // The reference without preferences: request 0 must equal the prompt built from the transcript
    // alone.
    EXPECT_EQ(user_message(0), llm::prompt::user_prompt_full_report(transcript));

    set_profile(full_profile("Pas d'abréviations"));
    const std::string quoted = "« Pas d'abréviations »";
    // Same consultation as before, so the saved profile is what changes between requests 0 and 1.
    ASSERT_TRUE(dispatcher.invoke("generate_cr", id_body(id)));
    EXPECT_EQ(user_message(1),
              llm::prompt::user_prompt_full_report(transcript, "Pas d'abréviations"));
    EXPECT_THAT(user_message(1), HasSubstr(quoted));

    server.always(test_support::ok_answer(R"({"hma": "x"})"));
    // Makes request 2. The arguments sit under an "args" object here, where the other bodies in
    // these tests are flat.
    ASSERT_TRUE(dispatcher.invoke(
        "regenerate_section",
        R"({"args":{"consultationId":")" + id.to_string() + R"(","section":"hma"}})"));
    EXPECT_THAT(user_message(2), HasSubstr(quoted));

    // A separate consultation with no report yet, left for the worker to write.
    const auto queued = add_consultation(transcript);
    // The lock is a temporary that ends with this statement, so it is free again when the worker
    // runs on the same database.
    ASSERT_TRUE(storage::repository::pending_cr::enqueue(*state->db->lock(), queued));
    server.always(test_support::ok_answer(test_support::report_answer("Q")));
    // The worker shares the database and the client of the commands, so its call is recorded as
    // request 3 on the same server. The reachability check is replaced by one that says yes, to
    // keep the test off the network.
    llm::queue::Worker worker{.app = shell,
                              .db = state->db,
                              .client = state->llm(),
                              .timings = {},
                              .reachable = [](std::stop_token) { return true; }};
    // No stop is ever requested, so process_queue returns of its own accord and not because it was
    // interrupted.
    std::stop_source never;
    const auto outcome = llm::queue::process_queue(worker, never.get_token());
    EXPECT_TRUE(outcome.generated);
    EXPECT_THAT(user_message(3), HasSubstr(quoted));
}

}  // namespace
}  // namespace varnel::commands
