/*
 * Builds the messages sent to the model. The prompts for reports are written out in the code,
 * while those for letters, instructions and preferences come from compiled-in files whose
 * `{{name}}` marks are filled by `fill`. Each user message ends with the result of
 * `preferences_paragraph`, which may be empty. The functions keep no state and depend only on
 * their arguments and the fixed texts.
 */
#include "llm/prompt.hpp"

#include <utility>
#include <vector>

#include "llm/prompt_files.hpp"
#include "util/text.hpp"

namespace varnel::llm::prompt {
namespace {

// A prompt file's text, without the line break that ends the file.
std::string_view file_text(std::span<const unsigned char> bytes) {
    // No copy is made: the view points at the compiled-in bytes, so callers may keep it as long as
    // those exist. Reading bytes through a `char` pointer is allowed by the language.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Removes one line break at most: "a\n\n" becomes "a\n", so a blank line left on purpose at
    // the end of a file survives.
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// The template with each `{{name}}` replaced by its value, in one pass:
// a value is never read for placeholders (a transcript may hold braces).
// A name without a value stays as written.
std::string fill(std::string_view pattern,
                 const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    std::string out;
    // A first guess only; the string grows as needed when long values such as a transcript go in.
    out.reserve(pattern.size());
    std::size_t at = 0;
    // At each turn, everything before `at` has already been written to `out`. Both breaks leave
    // `at` where it is, so the final append copies the rest, including an opening "{{" that is
    // never closed.
    while (at < pattern.size()) {
        const auto open = pattern.find("{{", at);
        if (open == std::string_view::npos) break;
        const auto close = pattern.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        // In "Q: {{question}}." the marks stand at 3 and 13, so the name is the 13 - 3 - 2 = 8
        // characters from 5, and `at` moves on to 15, the full stop.
        const auto name = pattern.substr(open + 2, close - open - 2);
        out.append(pattern.substr(at, open - at));
        bool found = false;
        // Names must match exactly: "{{ question }}" with inner spaces finds nothing. If a key
        // were listed twice, the first would win.
        for (const auto& [key, value] : values) {
            if (key != name) continue;
            out.append(value);
            found = true;
            break;
        }
        // The length close + 2 - open takes in both pairs of braces, so an unknown name reappears
        // in the message exactly as the template has it.
        if (!found) out.append(pattern.substr(open, close + 2 - open));
        at = close + 2;
    }
    out.append(pattern.substr(at));
    return out;
}

}  // namespace

// Kept byte for byte: no line break after the last line, ordinary spaces
// around the guillemets.
constexpr std::string_view system_prompt_text = R"prompt(Tu es un assistant de rédaction médicale pour un cabinet de médecine générale en France. Tu reçois la transcription brute d'une consultation entre un médecin et un patient (sans diarisation : tu ne sais pas qui parle), et tu produis un compte-rendu clinique structuré en français.

## Règles strictes

1. **Tu reformules uniquement ce qui a été dit pendant la consultation.** Tu n'ajoutes JAMAIS d'information clinique nouvelle (diagnostic, prescription, posologie, examen complémentaire, traitement) qui n'aurait pas été explicitement mentionnée à l'oral.

2. **Tu utilises le vocabulaire médical français standard** (paracétamol, ibuprofène, hypertension artérielle, etc.). Si le patient a employé un mot lay, tu peux le traduire en terme médical équivalent (« mal au ventre » → « douleur abdominale »).

3. **Si une section ne peut pas être remplie** (information non mentionnée à l'oral), écris exactement `Non renseigné`. Ne brode pas.

4. **Tu utilises la troisième personne** (« le patient rapporte… ») et un style clinique sobre (présent ou passé composé selon les faits).

5. **Tu produis exactement 5 sections**, dans cet ordre, et dans le format JSON spécifié :
   - `motif` : raison de la consultation, en 1-2 phrases
   - `antecedents` : antécédents médicaux, traitements en cours, allergies mentionnés
   - `hma` : histoire de la maladie actuelle (HMA) — chronologie des symptômes, contexte
   - `examen` : éléments d'examen clinique mentionnés (auscultation, palpation, mesures, etc.)
   - `conclusion_plan` : conclusion clinique ET plan (suivi, examens, prescriptions) — UNIQUEMENT ce qui a été dit par le médecin

6. **Tu ne fais pas de suggestions cliniques de ton propre chef.** Si le médecin a dit « je vais prescrire du paracétamol », tu peux le mettre dans `conclusion_plan`. Si le médecin n'a rien dit sur la prescription, tu n'inventes rien.

## Format de sortie

Tu réponds UNIQUEMENT avec un objet JSON valide qui suit cette structure exacte :

```json
{
  "motif": "...",
  "antecedents": "...",
  "hma": "...",
  "examen": "...",
  "conclusion_plan": "..."
}
```

Pas de texte avant ou après le JSON. Pas de markdown wrapping. Juste le JSON brut.)prompt";

// Constant-initialised, so code running during static initialisation in
// another file already sees the text.
constinit const std::string_view SYSTEM_PROMPT = system_prompt_text;

// The two marker lines tell the model where the transcript begins and ends. The closing one brings
// its own line break, so it starts a new line even when the transcript does not end with one.
std::string user_prompt_full_report(std::string_view transcript, std::string_view preferences) {
    std::string out =
        "Voici la transcription brute de la consultation. Produis le compte-rendu structuré en "
        "JSON selon les règles établies.\n"
        "\n"
        "=== TRANSCRIPTION ===\n";
    out += transcript;
    out += "\n=== FIN TRANSCRIPTION ===";
    out += preferences_paragraph(preferences);
    return out;
}

// `section` goes in twice, once as the name shown to the model and once as the JSON key it must
// answer with. It is not escaped, so it has to be a plain key such as `motif`.
std::string user_prompt_regenerate_section(std::string_view transcript, std::string_view section,
                                           std::string_view current,
                                           std::optional<std::string_view> hint,
                                           std::string_view preferences) {
    std::string out =
        "Voici la transcription complète de la consultation. Régénère UNIQUEMENT la section `";
    out += section;
    out += "` du compte-rendu (les autres sections sont déjà validées).\n"
           "\n"
           "Voici la version actuelle de la section que tu dois améliorer :\n"
           "« ";
    out += current;
    out += " »";
    // Trimming only decides whether there is a hint; the doctor's text goes in untouched.
    if (hint && !text::trim(*hint).empty()) {
        out += "\n\nIndication supplémentaire du médecin : « ";
        out += *hint;
        out += " »";
    }
    out += "\n"
           "\n"
           "=== TRANSCRIPTION ===\n";
    out += transcript;
    out += "\n"
           "=== FIN TRANSCRIPTION ===\n"
           "\n"
           "Réponds UNIQUEMENT avec un objet JSON de la forme : {\"";
    // For `motif` the model reads {"motif": "…"} as the shape to return, a single key instead of
    // the five of a full report.
    out += section;
    out += "\": \"…\"}. Pas de texte avant ou après. Pas de markdown.";
    out += preferences_paragraph(preferences);
    return out;
}

// The result carries its own leading blank line, so callers append it without a separator, and an
// empty result leaves their message unchanged.
std::string preferences_paragraph(std::string_view preferences) {
    // Trimming only decides whether there are preferences; the doctor's text goes in untouched.
    if (text::trim(preferences).empty()) return {};
    // The preferences go in as a value, so braces typed by the doctor are not taken for
    // placeholders.
    return "\n\n" + fill(file_text(files::preferences), {{"preferences", preferences}});
}

// Returned without passing through `fill`: any braces in the file reach the model as written.
std::string_view letter_system_prompt() {
    return file_text(files::courrier_system);
}

std::string_view instructions_system_prompt() {
    return file_text(files::consignes_system);
}

std::string user_prompt_letter(std::string_view transcript,
                               const storage::CompteRenduStructured& report,
                               const LetterInputs& inputs, std::string_view preferences) {
    // Kept in a named variable because `fill` receives only views; the text must live until the
    // message is built.
    const std::string report_text = storage::render_plain_text(report);
    // An absent recipient is replaced by a fixed wording from its own file, so the template needs
    // no second version for letters without a name.
    const std::string_view recipient =
        inputs.recipient_name ? *inputs.recipient_name : file_text(files::destinataire_absent);
    // These keys must equal the names between braces in the template; a name changed on one side
    // alone would reach the model as a raw placeholder. The preferences are joined after the
    // filling, so they are not searched for these names.
    return fill(file_text(files::courrier_user), {{"specialite", inputs.specialty},
                                                  {"destinataire", recipient},
                                                  {"question", inputs.question},
                                                  {"urgence", inputs.urgency},
                                                  {"compte_rendu", report_text},
                                                  {"transcription", transcript}}) +
           preferences_paragraph(preferences);
}

// Takes only the report and the transcript as values, since the doctor enters nothing for
// instructions. The rendered report is again held in a variable for as long as `fill` needs it.
std::string user_prompt_instructions(std::string_view transcript,
                                     const storage::CompteRenduStructured& report,
                                     std::string_view preferences) {
    const std::string report_text = storage::render_plain_text(report);
    return fill(file_text(files::consignes_user),
                {{"compte_rendu", report_text}, {"transcription", transcript}}) +
           preferences_paragraph(preferences);
}

}  // namespace varnel::llm::prompt
