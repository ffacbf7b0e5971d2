#include "llm/prompt.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/schema.hpp"

namespace varnel::llm::prompt {
namespace {

TEST(SystemPrompt, HasItsExactSizeAndShape) {
    EXPECT_EQ(SYSTEM_PROMPT.size(), 2242u);
    EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n') + 1, 36);
    EXPECT_TRUE(SYSTEM_PROMPT.starts_with(
        "Tu es un assistant de rédaction médicale pour un cabinet de médecine générale en France."));
    EXPECT_TRUE(SYSTEM_PROMPT.ends_with(
        "\nPas de texte avant ou après le JSON. Pas de markdown wrapping. Juste le JSON brut."));
    // Only ordinary spaces: no no-break or narrow no-break space, no carriage return.
    EXPECT_EQ(SYSTEM_PROMPT.find("\u00a0"), std::string_view::npos);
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
        const auto at = SYSTEM_PROMPT.find("   - `" + std::string(name) + "` : ");
        ASSERT_NE(at, std::string_view::npos) << name;
        EXPECT_GT(at, previous) << name;
        previous = at;
    }
}

TEST(PromptFullReport, WrapsTheTranscriptAsStored) {
    EXPECT_EQ(user_prompt_full_report("  Bonjour docteur.\nJ'ai mal au ventre. \n"),
              "Voici la transcription brute de la consultation. Produis le compte-rendu structuré "
              "en JSON selon les règles établies.\n"
              "\n"
              "=== TRANSCRIPTION ===\n"
              "  Bonjour docteur.\nJ'ai mal au ventre. \n"
              "\n"
              "=== FIN TRANSCRIPTION ===");
    EXPECT_TRUE(user_prompt_full_report("").ends_with(
        "=== TRANSCRIPTION ===\n\n=== FIN TRANSCRIPTION ==="));
}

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
    const std::vector<std::optional<std::string_view>> hints = {
        std::nullopt, "", "   ", "\n\t \r\n", "\u00a0\u2003"};
    for (const auto& hint : hints) {
        EXPECT_EQ(user_prompt_regenerate_section(" Bonjour.\n", "hma", " Toux sèche.\nNon renseigné ",
                                                 hint),
                  expected_section_prompt(""))
            << (hint ? *hint : "(none)");
    }
}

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

TEST(PromptRegenerateSection, NamesTheSectionInBothPlaces) {
    const std::string text = user_prompt_regenerate_section("t", "conclusion_plan", "", std::nullopt);
    EXPECT_NE(text.find("la section `conclusion_plan` du compte-rendu"), std::string::npos);
    EXPECT_TRUE(text.ends_with(
        "{\"conclusion_plan\": \"…\"}. Pas de texte avant ou après. Pas de markdown."));
    EXPECT_NE(text.find("améliorer :\n«  »\n\n=== TRANSCRIPTION ===\nt\n"), std::string::npos);
}

}  // namespace
}  // namespace varnel::llm::prompt
