/*
 * Pins the wording of the French prompts sent to the language model, for the full report, a single
 * section, the referral letter and the patient instructions. Most expected messages are written
 * out in full, so a changed space or line break in a template fails a test. A shared report and
 * its expected rendering serve the letter, instructions and preferences tests. Across the builders
 * the same rule is checked: the transcript, hint and preferences go in as given, and blank
 * optional text adds nothing.
 */
#include "llm/prompt.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/schema.hpp"

namespace varnel::llm::prompt {
namespace {

TEST(SystemPrompt, HasItsExactSizeAndShape) {
    // Counted in bytes, not characters: an accented letter such as "é" takes two in UTF-8. An edit
    // to the prompt has to update this number.
    EXPECT_EQ(SYSTEM_PROMPT.size(), 2242u);
    // Lines are the line breaks plus one, because the prompt does not end with a line break: 35
    // breaks make 36 lines.
    EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n') + 1, 36);
    EXPECT_TRUE(SYSTEM_PROMPT.starts_with(
        "Tu es un assistant de rédaction médicale pour un cabinet de médecine générale en France."));
    EXPECT_TRUE(SYSTEM_PROMPT.ends_with(
        "\nPas de texte avant ou après le JSON. Pas de markdown wrapping. Juste le JSON brut."));
    // Only ordinary spaces: no no-break or narrow no-break space, no carriage return.
    EXPECT_EQ(SYSTEM_PROMPT.find("\u00a0"), std::string_view::npos);
    // The escape stands for a sequence of several UTF-8 bytes, so this searches for a string and
    // not for a single char.
    EXPECT_EQ(SYSTEM_PROMPT.find("\u202f"), std::string_view::npos);
    EXPECT_EQ(SYSTEM_PROMPT.find('\r'), std::string_view::npos);
    EXPECT_NE(SYSTEM_PROMPT.find("écris exactement `Non renseigné`."), std::string_view::npos);
    EXPECT_NE(SYSTEM_PROMPT.find("(« mal au ventre » → « douleur abdominale »)"),
              std::string_view::npos);
}

TEST(SystemPrompt, ShowsTheFiveReportKeysInReportOrder) {
    EXPECT_NE(SYSTEM_PROMPT.find("```json\n"
                                 "{\n"
                                 "  \"motif\": \"...\",\n"
                                 "  \"antecedents\": \"...\",\n"
                                 "  \"hma\": \"...\",\n"
                                 "  \"examen\": \"...\",\n"
                                 "  \"conclusion_plan\": \"...\"\n"
                                 "}\n"
                                 "```\n"),
              std::string_view::npos);
    // The rule list names the sections in the same order as the JSON form.
    std::size_t previous = 0;
    for (const auto name : section_names) {
        // The indent, dash and backticks match only the rule list; the JSON form above writes its
        // keys in double quotes.
        const auto at = SYSTEM_PROMPT.find("   - `" + std::string(name) + "` : ");
        // This has to stop the test, since npos is the largest value and would pass the order
        // check below.
        ASSERT_NE(at, std::string_view::npos) << name;
        EXPECT_GT(at, previous) << name;
        previous = at;
    }
}

// Leading spaces and the final line break of the transcript survive. The template adds one line
// break of its own before the end marker, which is why a blank line shows up there.
TEST(PromptFullReport, WrapsTheTranscriptAsStored) {
    EXPECT_EQ(user_prompt_full_report("  Bonjour docteur.\nJ'ai mal au ventre. \n"),
              "Voici la transcription brute de la consultation. Produis le compte-rendu structuré "
              "en JSON selon les règles établies.\n"
              "\n"
              "=== TRANSCRIPTION ===\n"
              "  Bonjour docteur.\nJ'ai mal au ventre. \n"
              "\n"
              "=== FIN TRANSCRIPTION ===");
    // With an empty transcript only the template's own line break is left between the markers.
    EXPECT_TRUE(user_prompt_full_report("").ends_with(
        "=== TRANSCRIPTION ===\n\n=== FIN TRANSCRIPTION ==="));
}

// Builds the whole expected message for one fixed set of inputs, with only the part after the
// closing quotation mark left open. Callers therefore have to pass the same transcript, section
// and current text that are spelled out here.
std::string expected_section_prompt(std::string_view hint_part) {
    return "Voici la transcription complète de la consultation. Régénère UNIQUEMENT la section "
           "`hma` du compte-rendu (les autres sections sont déjà validées).\n"
           "\n"
           "Voici la version actuelle de la section que tu dois améliorer :\n"
           "«  Toux sèche.\nNon renseigné  »" +
           std::string(hint_part) +
           "\n"
           "\n"
           "=== TRANSCRIPTION ===\n"
           " Bonjour.\n"
           "\n"
           "=== FIN TRANSCRIPTION ===\n"
           "\n"
           "Réponds UNIQUEMENT avec un objet JSON de la forme : {\"hma\": \"…\"}. "
           "Pas de texte avant ou après. Pas de markdown.";
}

TEST(PromptRegenerateSection, LeavesOutEmptyOrBlankHints) {
    // The last entry holds a no-break space and an em space, so the test for blank hints has to
    // know Unicode spaces and not just ASCII ones.
    const std::vector<std::optional<std::string_view>> hints = {
        std::nullopt, "", "   ", "\n\t \r\n", "\u00a0\u2003"};
    for (const auto& hint : hints) {
        EXPECT_EQ(user_prompt_regenerate_section(" Bonjour.\n", "hma", " Toux sèche.\nNon renseigné ",
                                                 hint),
                  expected_section_prompt(""))
            << (hint ? *hint : "(none)");
    }
}

// The quotation marks bring one space each and the hint keeps its own, so " plus concis " ends up
// with two spaces on either side. In the second case the hint's line break stays in front of the
// closing mark.
TEST(PromptRegenerateSection, QuotesTheHintAsPassed) {
    EXPECT_EQ(user_prompt_regenerate_section(" Bonjour.\n", "hma", " Toux sèche.\nNon renseigné ",
                                             " plus concis "),
              expected_section_prompt(
                  "\n\nIndication supplémentaire du médecin : «  plus concis  »"));
    EXPECT_EQ(user_prompt_regenerate_section(" Bonjour.\n", "hma", " Toux sèche.\nNon renseigné ",
                                             "préciser la date\n"),
              expected_section_prompt(
                  "\n\nIndication supplémentaire du médecin : « préciser la date\n »"));
}

// The section name fills two places, the request and the key of the answer, and a mismatch would
// ask for one section under the name of another.
TEST(PromptRegenerateSection, NamesTheSectionInBothPlaces) {
    const std::string text = user_prompt_regenerate_section("t", "conclusion_plan", "", std::nullopt);
    EXPECT_NE(text.find("la section `conclusion_plan` du compte-rendu"), std::string::npos);
    EXPECT_TRUE(text.ends_with(
        "{\"conclusion_plan\": \"…\"}. Pas de texte avant ou après. Pas de markdown."));
    // An empty current text leaves just the two inner spaces of the quotation marks, and a
    // transcript without a final line break gets one from the template.
    EXPECT_NE(text.find("améliorer :\n«  »\n\n=== TRANSCRIPTION ===\nt\n"), std::string::npos);
}

// The spaces around `hma` are deliberate input: the rendered report below has them trimmed, unlike
// the transcript, which is kept as it is.
const storage::CompteRenduStructured small_report{.motif = "Toux",
                                                  .antecedents = "Asthme",
                                                  .hma = " Depuis 3 jours ",
                                                  .examen = "Sibilants",
                                                  .conclusion_plan = "Avis pneumologique"};

// Sections are separated by a blank line and the last one has no line break after it, so the
// expected messages add their own before the end marker.
constexpr std::string_view small_report_text =
    "MOTIF\nToux\n\nANTÉCÉDENTS\nAsthme\n\nSYMPTÔMES DU PATIENT\nDepuis 3 jours\n\n"
    "EXAMEN CLINIQUE\nSibilants\n\nCONCLUSION & PLAN\nAvis pneumologique";

TEST(PromptLetter, CarriesTheInputsTheReportAndTheTranscriptAsStored) {
    // The question is filled in while the transcript contains `{{question}}`, so a builder that
    // substituted placeholders in text already inserted would put the question there and fail.
    const LetterInputs inputs{.specialty = "pneumologue",
                              .recipient_name = "Dr Anne Martin",
                              .question = "Faut-il une EFR ?",
                              .urgency = "rapide"};
    EXPECT_EQ(user_prompt_letter(" Bonjour {{question}}.\n", small_report, inputs),
              "Rédige le courrier selon les règles établies, à partir du compte-rendu et de la "
              "transcription ci-dessous.\n"
              "\n"
              "Spécialité du destinataire : pneumologue\n"
              "Nom du destinataire : Dr Anne Martin\n"
              "Question posée par le médecin : « Faut-il une EFR ? »\n"
              "Urgence : rapide\n"
              "\n"
              "=== COMPTE-RENDU ===\n" +
                  std::string(small_report_text) +
                  "\n=== FIN COMPTE-RENDU ===\n"
                  "\n"
                  "=== TRANSCRIPTION ===\n"
                  // Braces of the transcript are text, never a placeholder.
                  " Bonjour {{question}}.\n"
                  "\n"
                  "=== FIN TRANSCRIPTION ===\n"
                  "\n"
                  "Réponds UNIQUEMENT avec un objet JSON de la forme : {\"courrier\": \"…\"}. Pas "
                  "de texte avant ou après. Pas de markdown.");

    // No recipient name is given here, and the line stays in the message with "non précisé" in its
    // place.
    const LetterInputs unnamed{.specialty = "autre", .question = "Avis ?", .urgency = "habituel"};
    EXPECT_NE(user_prompt_letter("t", small_report, unnamed)
                  .find("Spécialité du destinataire : autre\nNom du destinataire : non précisé\n"),
              std::string::npos);
}

// This transcript has no final line break, so the end marker follows on the next line without a
// blank line between them.
TEST(PromptInstructions, CarriesTheReportAndTheTranscriptAsStored) {
    EXPECT_EQ(user_prompt_instructions("Prenez du paracétamol.", small_report),
              "Rédige la feuille de consignes pour le patient selon les règles établies, à partir "
              "du compte-rendu et de la transcription ci-dessous.\n"
              "\n"
              "=== COMPTE-RENDU ===\n" +
                  std::string(small_report_text) +
                  "\n=== FIN COMPTE-RENDU ===\n"
                  "\n"
                  "=== TRANSCRIPTION ===\n"
                  "Prenez du paracétamol.\n"
                  "=== FIN TRANSCRIPTION ===\n"
                  "\n"
                  "Réponds UNIQUEMENT avec un objet JSON de la forme : {\"consignes\": \"…\"}. "
                  "Pas de texte avant ou après. Pas de markdown.");
}

TEST(PromptDocuments, SystemMessagesSetTheRegisterAndTheAnswerKey) {
    const auto letter = letter_system_prompt();
    EXPECT_TRUE(letter.starts_with("Tu es un assistant de rédaction médicale"));
    EXPECT_NE(letter.find("« Cher confrère, chère consœur, »"), std::string_view::npos);
    EXPECT_NE(letter.find("Un élément qui manque est laissé de côté"), std::string_view::npos);
    // The key shown in the system message must be the one the user message asks for: `courrier`
    // appears in both.
    EXPECT_TRUE(
        letter.ends_with("{\"courrier\": \"...\"}\n\nLe texte du courrier est la valeur "
                         "de `courrier`, ses paragraphes séparés par une ligne vide. Pas "
                         "de texte avant ou après le JSON."));
    const auto instructions = instructions_system_prompt();
    EXPECT_NE(instructions.find("en le vouvoyant** (« vous »)"), std::string_view::npos);
    EXPECT_NE(instructions.find("pas d'abréviation, pas de sigle, pas de jargon médical"),
              std::string_view::npos);
    EXPECT_NE(instructions.find("seulement si le médecin les a cités"), std::string_view::npos);
    EXPECT_TRUE(instructions.ends_with("Pas de texte avant ou après le JSON."));
    // Double braces left in the text would be a placeholder that was not filled in.
    for (const auto text : {letter, instructions}) {
        EXPECT_EQ(text.find('\r'), std::string_view::npos);
        EXPECT_EQ(text.find("{{"), std::string_view::npos);
    }
}

// Blank preferences leave every message byte for byte as without them; any
// other text is quoted as typed, after the whole message.
TEST(PromptPreferences, AreAddedToEveryMessageOnlyWhenNotBlank) {
    const LetterInputs inputs{.specialty = "ORL", .question = "Q", .urgency = "urgent"};
    // The index printed on a failure follows this order: 0 full report, 1 section, 2 letter, 3
    // instructions. The other arguments are fixed, so only the preferences vary.
    const std::vector<std::function<std::string(std::string_view)>> builders = {
        [](std::string_view p) { return user_prompt_full_report("T", p); },
        [](std::string_view p) { return user_prompt_regenerate_section("T", "hma", "c", "h", p); },
        [&](std::string_view p) { return user_prompt_letter("T", small_report, inputs, p); },
        [](std::string_view p) { return user_prompt_instructions("T", small_report, p); },
    };
    // The typed text keeps its leading space and final line break, which gives two spaces after
    // the opening mark and a break before the closing one.
    const std::string sentence =
        "\n\nPréférences de rédaction du médecin, à suivre tant qu'elles ne demandent pas "
        "d'écrire une information qui n'a pas été dite : «  TA en mmHg, pas de phrase sur le "
        "consentement\n »";
    for (std::size_t i = 0; i < builders.size(); ++i) {
        // The message with empty preferences is the baseline; the blank and filled cases are
        // compared with it.
        const std::string plain = builders[i]("");
        // A lone no-break space counts as blank too, as it does for hints.
        for (const std::string_view blank : {"   ", "\n\t", "\u00a0"}) {
            EXPECT_EQ(builders[i](blank), plain) << i;
        }
        // Comparing with `plain + sentence` proves that the preferences come last and that nothing
        // before them changes.
        EXPECT_EQ(builders[i](" TA en mmHg, pas de phrase sur le consentement\n"), plain + sentence)
            << i;
    }
    // Leaving the argument out must be the same as passing an empty text.
    EXPECT_EQ(user_prompt_full_report("T"), user_prompt_full_report("T", ""));
}

}  // namespace
}  // namespace varnel::llm::prompt
