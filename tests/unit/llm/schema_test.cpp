/*
 * Checks how a structured report travels between its forms: struct to JSON and back, single
 * sections by name, model answers in loose text, and the plain text layout. The tests of the full
 * report start from sample_report() and sample_json, the same content as a struct and as text, so
 * a change to one must be made in the other. Readers return a value or an error. On errors the
 * tests compare outermost(), the top message, and chain(), the messages from the top one down to
 * its cause.
 */
#include "llm/schema.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::llm {
namespace {

// Builds a new value on each call, so a test can alter its copy and still compare with a fresh
// one. The accents and the degree sign put multi-byte UTF-8 through every test that uses it.
CompteRenduStructured sample_report() {
    // Designated initialisers must follow the declaration order of the struct, so reordering its
    // fields stops this from compiling.
    return {
        .motif = "Toux depuis 5 jours.",
        .antecedents = "HTA traitée par amlodipine. Pas d'allergie connue.",
        .hma = "Toux sèche, fébricule à 38 °C le soir.",
        .examen = "Auscultation : sibilants bilatéraux.",
        .conclusion_plan = "Bronchite aiguë. Paracétamol 1 g si fièvre, revoir sous 7 jours.",
    };
}

// The sample report's JSON form, keys in report order.
const std::string sample_json =
    R"({"motif":"Toux depuis 5 jours.",)"
    R"("antecedents":"HTA traitée par amlodipine. Pas d'allergie connue.",)"
    R"("hma":"Toux sèche, fébricule à 38 °C le soir.",)"
    R"("examen":"Auscultation : sibilants bilatéraux.",)"
    R"("conclusion_plan":"Bronchite aiguë. Paracétamol 1 g si fièvre, revoir sous 7 jours."})";

TEST(ReportSchemaJson, WritesOneCompactObjectInReportOrder) {
    EXPECT_EQ(sample_report().to_json(), sample_json);
}

// A line break, quotes and a backslash must come out escaped, while é stays as it is. An empty
// section is still written as a key with "", since the reader refuses a report in which a key is
// missing.
TEST(ReportSchemaJson, EscapesWhatJsonRequiresAndRoundTrips) {
    CompteRenduStructured report = sample_report();
    report.hma = "ligne 1\nligne 2 \"citée\" \\ fin";
    report.examen = "";
    const std::string json = report.to_json();
    // In the raw string \n is a backslash and the letter n, the JSON escape, whereas the value set
    // above holds a real line break.
    EXPECT_NE(json.find(R"("hma":"ligne 1\nligne 2 \"citée\" \\ fin")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("examen":"")"), std::string::npos) << json;

    const auto read = CompteRenduStructured::from_json(json);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, report);
}

// Writing repairs and reading refuses: the lone byte 0xFF becomes U+FFFD on the way out, so the
// result is valid JSON that can be read back. The same byte inside JSON input is an error, as the
// last case of RefusesMalformedReports shows.
TEST(ReportSchemaJson, WritesInvalidUtf8WithoutThrowing) {
    CompteRenduStructured report = sample_report();
    report.motif = "Toux \xff";
    const std::string json = report.to_json();
    const auto read = CompteRenduStructured::from_json(json);
    ASSERT_TRUE(read) << json;
    EXPECT_EQ(read->motif, "Toux \uFFFD");
}

// Unknown keys are skipped whatever their value, even when repeated. The two "motif" keys inside
// "notes" belong to a nested object, so they do not count as duplicates of the report's own
// "motif".
TEST(ReportSchemaJson, ReadsKeysInAnyOrderAndIgnoresOtherKeys) {
    const auto read = CompteRenduStructured::from_json(
        R"({ "notes": {"motif": 1, "motif": 2},
             "conclusion_plan": "Bronchite aiguë. Paracétamol 1 g si fièvre, revoir sous 7 jours.",
             "examen": "Auscultation : sibilants bilatéraux.",
             "hma": "Toux sèche, fébricule à 38 °C le soir.",
             "extra": null, "extra": [1],
             "antecedents": "HTA traitée par amlodipine. Pas d'allergie connue.",
             "motif": "Toux depuis 5 jours." })");
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, sample_report());
}

TEST(ReportSchemaJson, RefusesMalformedReports) {
    struct Case {
        std::string json;
        std::string expected;  // exact message, or empty when only failure matters
    };
    // When several fields are missing the first in report order is named, hence `motif` for an
    // empty object. A repeated field is refused even if all five are present, rather than letting
    // one value silently replace the other. The rows with no message cover wrong value types, a
    // top level that is not an object, truncated or trailing text, and invalid UTF-8.
    const std::vector<Case> cases = {
        {R"({"motif":"a","antecedents":"b","hma":"c","conclusion_plan":"e"})",
         "missing field `examen`"},
        {R"({})", "missing field `motif`"},
        {R"({"motif":"a","antecedents":"b","hma":"c","examen":"d","conclusion_plan":"e","motif":"a"})",
         "duplicate field `motif`"},
        {R"({"hma":"c","motif":"a","antecedents":"b","hma":"c2","examen":"d","conclusion_plan":"e"})",
         "duplicate field `hma`"},
        {R"({"motif":null,"antecedents":"b","hma":"c","examen":"d","conclusion_plan":"e"})", ""},
        {R"({"motif":"a","antecedents":["b"],"hma":"c","examen":"d","conclusion_plan":"e"})", ""},
        {R"({"motif":"a","antecedents":"b","hma":"c","examen":4,"conclusion_plan":"e"})", ""},
        {R"([{"motif":"a","antecedents":"b","hma":"c","examen":"d","conclusion_plan":"e"}])", ""},
        {R"("motif")", ""},
        {"null", ""},
        {"", ""},
        {R"({"motif":"a",)", ""},
        {R"({"motif":"a","antecedents":"b","hma":"c","examen":"d","conclusion_plan":"e"} x)", ""},
        {"{\"motif\":\"\xff\",\"antecedents\":\"b\",\"hma\":\"c\",\"examen\":\"d\","
         "\"conclusion_plan\":\"e\"}",
         ""},
    };
    for (const auto& c : cases) {
        const auto read = CompteRenduStructured::from_json(c.json);
        // A hard assertion, because the lines below call error(), which has a meaning only when
        // the read failed.
        ASSERT_FALSE(read) << c.json;
        EXPECT_FALSE(read.error().outermost().empty()) << c.json;
        if (!c.expected.empty()) {
            EXPECT_EQ(read.error().outermost(), c.expected) << c.json;
        }
    }
}

TEST(ReportSchemaJson, NamesTheOffendingFieldWhenAValueIsNotAString) {
    const auto read = CompteRenduStructured::from_json(
        R"({"motif":"a","antecedents":"b","hma":"c","examen":"d","conclusion_plan":false})");
    ASSERT_FALSE(read);
    // Only the quoted field name is looked for, which leaves the rest of the wording free to
    // change.
    EXPECT_NE(read.error().outermost().find("`conclusion_plan`"), std::string::npos)
        << read.error().outermost();
}

TEST(ReportSections, EachNameReachesItsOwnField) {
    // Pins the number of names, so a section added to the report or dropped from it makes this
    // test fail until it is looked at again.
    ASSERT_EQ(section_names.size(), 5u);
    for (const auto name : section_names) {
        CompteRenduStructured report = sample_report();
        // Copied before the change, as the reference for the four sections that must keep their
        // text.
        const CompteRenduStructured before = report;
        ASSERT_TRUE(report.set_section(name, "nouveau texte"));
        EXPECT_EQ(report.get_section(name), "nouveau texte") << name;

        // Every other section is untouched.
        for (const auto other : section_names) {
            if (other == name) continue;
            EXPECT_EQ(report.get_section(other), before.get_section(other)) << name << " " << other;
        }
    }

    // The loop goes through names on both sides, so two names swapped in both the getter and the
    // setter would pass it. Comparing with the struct member ties the name "hma" to the field hma.
    CompteRenduStructured report = sample_report();
    ASSERT_TRUE(report.set_section("hma", "Toux grasse depuis hier."));
    CompteRenduStructured expected = sample_report();
    expected.hma = "Toux grasse depuis hier.";
    EXPECT_EQ(report, expected);
    EXPECT_EQ(report.get_section("motif"), "Toux depuis 5 jours.");
    EXPECT_EQ(report.get_section("conclusion_plan"), expected.conclusion_plan);
}

// Names match exactly: a capital, a trailing space, an accent, or a space or hyphen in place of
// the underscore is enough to be refused. The getter answers with nullopt and the setter with a
// single message that has no cause beneath it.
TEST(ReportSections, UnknownNamesAreRefusedAndLeaveTheReportAlone) {
    for (const std::string name : {"Motif", "HMA", "", "motif ", "conclusion plan", "conclusion-plan",
                                   "antécédents", "notes"}) {
        CompteRenduStructured report = sample_report();
        EXPECT_EQ(report.get_section(name), std::nullopt) << name;
        const auto set = report.set_section(name, "x");
        ASSERT_FALSE(set) << name;
        EXPECT_EQ(set.error().outermost(), "section inconnue : " + name);
        EXPECT_EQ(set.error().chain().size(), 1u);
        EXPECT_EQ(report, sample_report()) << name;
    }
}

TEST(ReportLlmOutput, FindsTheReportInTheAnswer) {
    // Each answer must give the same report. The object may stand alone, with Unicode white space
    // around it, or sit in a fence with or without the json label, even with no line break after
    // the label. In the row with "notes", substr(1) drops the opening brace so that the extra key
    // joins the same object. With two fenced blocks the first is read, so the broken second one
    // does no harm.
    const std::vector<std::string> answers = {
        sample_json,
        "\n  " + sample_json + " \n\n",
        "\u00a0\u2003" + sample_json + "\u3000",
        R"({"notes":"ignoré",)" + sample_json.substr(1),
        "Voici le compte-rendu :\n```json\n" + sample_json + "\n```\nBonne journée.",
        "```json\n" + sample_json + "\n```",
        "```\n" + sample_json + "\n```",
        "```json" + sample_json + "```",
        "```json \r\n\t" + sample_json + " \r\n```",
        "Texte\n```json\n" + sample_json + "\n```\npuis ```json\n{pas du json}\n```",
    };
    for (const auto& answer : answers) {
        const auto read = parse_llm_output(answer);
        ASSERT_TRUE(read) << answer << "\n" << read.error().full();
        EXPECT_EQ(*read, sample_report()) << answer;
    }
}

// The byte count in the message shows which part of the answer was picked as JSON, so these cases
// check the extraction through the error alone.
TEST(ReportLlmOutput, ReportsTheLengthOfTheTextItTriedToRead) {
    struct Case {
        std::string answer;
        std::size_t candidate_bytes;
    };
    const std::string unclosed = "Voici :\n```json\n" + sample_json;
    const std::string capitals = "```JSON\n" + sample_json + "\n```";
    const std::string suffixed = "```jsonc\n" + sample_json + "\n```";
    // Lengths are in bytes, after trimming. For the "jsonc" label, "json" is dropped and "c" plus
    // a line break remain, 2 bytes more than the object. An empty block or a blank answer gives 0.
    const std::vector<Case> cases = {
        // An opening fence alone: the whole trimmed answer is read, fences included.
        {"  " + unclosed + "\n", unclosed.size()},
        // Only the lower-case label is dropped, so "JSON" stays in front of the object.
        {capitals, std::string("JSON\n").size() + sample_json.size()},
        {suffixed, std::string("c\n").size() + sample_json.size()},
        {"Je ne peux pas produire de compte-rendu.", 40},
        {"```json\n\n```", 0},
        {" \n ", 0},
    };
    for (const auto& c : cases) {
        const auto read = parse_llm_output(c.answer);
        ASSERT_FALSE(read) << c.answer;
        EXPECT_EQ(read.error().outermost(),
                  "parse CR JSON, raw bytes=" + std::to_string(c.candidate_bytes))
            << c.answer;
        // The length message is context placed on top, so at least one message with the reader's
        // own reason must follow it.
        ASSERT_GE(read.error().chain().size(), 2u);
    }
}

TEST(ReportLlmOutput, WrapsTheReaderErrorAsTheCause) {
    const std::string inner =
        R"({"motif":"a","antecedents":"b","hma":"c","conclusion_plan":"e"})";
    // The two spaces on each side of the object are trimmed before counting, so the message says
    // 63 bytes and not 67.
    const auto read = parse_llm_output("```json\n  " + inner + "  \n```");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(),
              (std::vector<std::string>{"parse CR JSON, raw bytes=" + std::to_string(inner.size()),
                                        "missing field `examen`"}));
}

TEST(ReportSectionAnswer, ReturnsTheSectionTextUnchanged) {
    struct Case {
        std::string answer;
        std::string section;
        std::string expected;
    };
    // White space around the JSON is dropped, no-break space included, but the text inside the
    // string is kept: "  Toux \n" comes back with its spaces and line break. An empty string
    // counts as an answer, and other keys are ignored whatever their type.
    const std::vector<Case> cases = {
        {R"({"hma": "Toux depuis 3 jours."})", "hma", "Toux depuis 3 jours."},
        {"\n  {\"motif\": \"  Toux \\n\"}\u00a0\n", "motif", "  Toux \n"},
        {R"({"notes": 1, "examen": "", "motif": "autre"})", "examen", ""},
        {R"({"conclusion_plan": "Non renseigné"})", "conclusion_plan", "Non renseigné"},
    };
    for (const auto& c : cases) {
        const auto text = parse_section_answer(c.answer, c.section);
        ASSERT_TRUE(text) << c.answer << "\n" << text.error().full();
        EXPECT_EQ(*text, c.expected) << c.answer;
    }
}

// All of these are valid JSON, and they share one message: an absent key, a value that is not a
// string and a top level that is not an object are not told apart. The single entry in the chain
// shows that no parser error is attached.
TEST(ReportSectionAnswer, RefusesAnswersWithoutTheSectionAsAString) {
    for (const std::string answer : {R"({"hma": null})", R"({"HMA": "Toux"})", R"({"motif": "Toux"})",
                                     R"({"hma": 3})", R"({"hma": {"texte": "Toux"}})",
                                     R"(["hma", "Toux"])", R"("hma")", R"({})"}) {
        const auto text = parse_section_answer(answer, "hma");
        ASSERT_FALSE(text) << answer;
        EXPECT_EQ(text.error().chain(),
                  std::vector<std::string>{"clé 'hma' manquante dans la réponse LLM"})
            << answer;
    }
}

// Unlike parse_llm_output, this reader does not look inside a fence or skip words around the
// object. The message repeats the answer untrimmed, with its outer space and line break, and the
// parser's reason follows as the second entry.
TEST(ReportSectionAnswer, RefusesTextThatIsNotJsonQuotingTheWholeAnswer) {
    for (const std::string answer : {"```json\n{\"hma\": \"Toux\"}\n```",
                                     " Voici : {\"hma\": \"Toux\"}\n", "",
                                     "{\"hma\": \"Toux\"} {}"}) {
        const auto text = parse_section_answer(answer, "hma");
        ASSERT_FALSE(text) << answer;
        EXPECT_EQ(text.error().outermost(), "parse single-key JSON: " + answer);
        EXPECT_EQ(text.error().chain().size(), 2u) << answer;
    }
}

// Each heading is followed by the trimmed section and a blank line, except that nothing follows
// the last section. An empty or blank section keeps its heading and an empty line, which makes two
// line breaks in a row after it. Line breaks inside a section are kept.
TEST(ReportPlainText, LaysOutHeadingsAndTrimmedSections) {
    const CompteRenduStructured report{
        .motif = "  Toux  ",
        .antecedents = "\n",
        .hma = "\u00a0Toux sèche.\nPas de fièvre.\n",
        .examen = "",
        .conclusion_plan = "Paracétamol 1 g.\n\n- revoir sous 7 jours\t",
    };
    EXPECT_EQ(render_plain_text(report),
              "MOTIF\n"
              "Toux\n"
              "\n"
              "ANTÉCÉDENTS\n"
              "\n"
              "\n"
              "SYMPTÔMES DU PATIENT\n"
              "Toux sèche.\nPas de fièvre.\n"
              "\n"
              "EXAMEN CLINIQUE\n"
              "\n"
              "\n"
              "CONCLUSION & PLAN\n"
              "Paracétamol 1 g.\n\n- revoir sous 7 jours");
}

// A letter or instructions answer: the one key's text as written, or a
// refusal that keeps the patient's words out of its message.
TEST(DocumentAnswer, ReadsTheKeysTextAndRefusesWhatCannotBeTrusted) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> text;  // nothing: refused
        // The default lets the accepted rows leave this out.
        std::string refusal = {};
    };
    // Text is returned untrimmed, as " Texte " shows, yet a value of white space alone is refused
    // as empty. The deep case is an array too, but it gets the parse message with its 80 bytes and
    // not "expected an object", so the nesting limit stops it before the type is looked at.
    const std::vector<Case> cases = {
        {"plain", R"({"courrier": "Cher confrère,\n\nMadame X."})", "Cher confrère,\n\nMadame X."},
        {"fenced with words around",
         "Voici :\n```json\n{\"courrier\": \" Texte \", \"note\": 1}\n```\nBonne journée.",
         " Texte "},
        {"other key nested twice", R"({"meta": {"courrier": 1, "courrier": 2}, "courrier": "T"})",
         "T"},
        {"key twice", R"({"courrier": "A", "courrier": "B"})", std::nullopt,
         "duplicate field `courrier`"},
        {"missing", R"({"consignes": "A"})", std::nullopt, "missing field `courrier`"},
        {"not a string", R"({"courrier": ["A"]})", std::nullopt,
         "invalid type for field `courrier`: array, expected a string"},
        {"blank", R"({"courrier": " \n "})", std::nullopt, "field `courrier` is empty"},
        {"not an object", R"(["courrier"])", std::nullopt,
         "invalid type: array, expected an object"},
        {"not JSON", "Madame Dupont va bien.", std::nullopt, "parse document JSON, raw bytes=22"},
        {"too deep", std::string(40, '[') + std::string(40, ']'), std::nullopt,
         "parse document JSON, raw bytes=80"},
    };
    for (const auto& c : cases) {
        const auto read = parse_document_answer(c.answer, "courrier");
        if (c.text) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().full();
            EXPECT_EQ(*read, *c.text) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().outermost(), c.refusal) << c.name;
            // full() is searched as well as the top message compared, so a cause further down that
            // quoted the answer would also fail here.
            EXPECT_EQ(read.error().full().find("Dupont"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace varnel::llm
