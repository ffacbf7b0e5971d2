// varnel-cli: the database from the command line, with the same keys as the
// app (for support, scripts and end-to-end test set-up).
//   varnel-cli list [limite] [--data-dir DOSSIER]
//       the history, as the home screen gets it (JSON). Reads only: no
//       migration, no recovery, no key created; safe while the app runs.
//   varnel-cli seed <nombre> --data-dir DOSSIER
//       adds <nombre> finished demo consultations. Writes, so it needs the
//       data folder named explicitly and refuses while the app uses it.
//   varnel-cli seed-review --data-dir DOSSIER
//       adds two demo consultations to review: one with its transcript and a
//       drafted report (one sentence of which was never said), one whose
//       transcript the retention deleted. Writes, like `seed`.
//   varnel-cli audio <consultation> <fréquence> <sortie.wav> [--data-dir DOSSIER]
//       decrypts a consultation's audio archive (recorded at <fréquence> Hz)
//       to a WAV file. Reads only.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/data_dir.hpp"
#include "app/instance_lock.hpp"
#include "app/startup.hpp"
#include "audio/flusher.hpp"
#include "commands/consultations.hpp"
#include "commands/recording.hpp"
#include "crypto/keyring.hpp"
#include "platform/libsecret_secret_store.hpp"
#include "storage/db.hpp"
#include "storage/repository/compte_rendus.hpp"
#include "storage/repository/consultations.hpp"
#include "storage/repository/retention.hpp"
#include "storage/repository/transcripts.hpp"
#include "util/spawn_signals.hpp"
#include "util/logging.hpp"
#include "util/os_error.hpp"
#include "util/wipe.hpp"

namespace {

using namespace varnel;

std::optional<std::string> environment_variable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

std::optional<std::int64_t> parse_count(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

int usage() {
    std::fputs(
        "usage : varnel-cli list [limite] [--data-dir DOSSIER]\n"
        "        varnel-cli seed <nombre> --data-dir DOSSIER\n"
        "        varnel-cli seed-review --data-dir DOSSIER\n"
        "        varnel-cli audio <consultation> <fréquence> <sortie.wav> [--data-dir DOSSIER]\n",
        stderr);
    return 2;
}

int failed(const Error& error) {
    std::fprintf(stderr, "varnel-cli : %s\n", error.full().c_str());
    return 1;
}

struct Arguments {
    std::string command;
    std::optional<std::int64_t> number;
    std::optional<std::filesystem::path> data_dir;
    // `audio` only.
    std::string consultation;
    std::string output;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    bool number_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--data-dir") {
            if (i + 1 >= argc || arguments.data_dir) return std::nullopt;
            std::error_code error;
            arguments.data_dir = std::filesystem::absolute(argv[++i], error);
            if (error) return std::nullopt;
        } else if (arguments.command.empty()) {
            arguments.command = word;
        } else if (arguments.command == "audio" && arguments.consultation.empty()) {
            arguments.consultation = word;
        } else if (arguments.command == "audio" && number_seen && arguments.output.empty()) {
            arguments.output = word;
        } else if (!number_seen) {
            arguments.number = parse_count(word);
            if (!arguments.number) return std::nullopt;
            number_seen = true;
        } else {
            return std::nullopt;
        }
    }
    if (arguments.command != "list" && arguments.command != "seed" && arguments.command != "seed-review" &&
        arguments.command != "audio") {
        return std::nullopt;
    }
    if (arguments.command == "seed" && !arguments.number) return std::nullopt;
    if (arguments.command == "seed-review" && arguments.number) return std::nullopt;
    if (arguments.command == "audio" && (!arguments.number || arguments.output.empty())) return std::nullopt;
    return arguments;
}

// Opens the existing database for reading, as it is: the key is read, never
// created, and nothing is migrated or repaired.
Result<storage::Connection> open_as_is(const std::filesystem::path& data_dir, platform::SecretStore& secrets) {
    const auto path = data_dir / app::database_file_name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return fail("aucune base de données dans " + data_dir.string());
    }
    auto key = crypto::keyring::read_db_key(secrets);
    if (!key) return fail(std::move(key.error()).context("clé DB illisible"));
    if (!*key) return fail("aucune clé DB dans le trousseau");
    platform::SecretBytes bytes = std::move(**key);
    WipeOnExit wipe_key(bytes);
    return storage::db::open_keyed(path, bytes);
}

int list(const std::filesystem::path& data_dir, std::optional<std::int64_t> limit) {
    platform::LibsecretSecretStore secrets;
    auto connection = open_as_is(data_dir, secrets);
    if (!connection) return failed(connection.error());
    auto rows = storage::repository::consultations::list_recent(
        *connection, limit.value_or(commands::consultations::default_list_limit));
    if (!rows) return failed(rows.error());
    auto json = nlohmann::ordered_json::array();
    for (const auto& row : *rows) json.push_back(commands::consultations::to_dto(row));
    std::printf("%s\n", json.dump(2).c_str());
    return 0;
}

// The whole start-up (keys made when missing, migrations), as the app's own
// first start would do it, for the commands that write demo data.
Result<std::unique_ptr<app::AppState>> start_as_the_app(platform::SecretStore& secrets,
                                                        const std::filesystem::path& data_dir) {
    return app::start({.secrets = secrets,
                       .log_filter = environment_variable("VARNEL_LOG").value_or("warn"),
                       .xdg_data_home = std::nullopt,
                       .home = std::nullopt,
                       .apply_pending_import = nullptr,
                       .data_dir = data_dir});
}

int seed(const std::filesystem::path& data_dir, std::int64_t count) {
    // Held while writing: the app cannot start meanwhile, and this refuses
    // while the app runs.
    auto lock = app::InstanceLock::acquire(data_dir);
    if (!lock) return failed(lock.error());

    platform::LibsecretSecretStore secrets;
    auto state = start_as_the_app(secrets, data_dir);
    if (!state) return failed(state.error());
    auto db = (*state)->db->lock();
    const auto now = time::now();
    for (std::int64_t i = 0; i < count; ++i) {
        const auto started = now - std::chrono::hours(24 * (count - i));
        storage::repository::consultations::Consultation consultation{
            .id = Uuid::new_v4(),
            .started_at = started,
            .ended_at = started + std::chrono::minutes(18),
            .patient_ref = "DEMO-" + std::to_string(i + 1),
            .motif = i % 2 == 0 ? "Toux persistante" : "Renouvellement d'ordonnance",
            .consent_given = true,
            .state = storage::ConsultationState::review};
        if (auto inserted = storage::repository::consultations::insert(*db, consultation); !inserted) {
            return failed(inserted.error());
        }
    }
    std::printf("%lld consultations ajoutées\n", static_cast<long long>(count));
    return 0;
}

constexpr std::string_view review_transcript =
    "Bonjour docteur. Bonjour madame, qu'est-ce qui vous amène aujourd'hui ? J'ai une toux sèche depuis "
    "une dizaine de jours, surtout la nuit, ça m'empêche de dormir. Vous avez eu de la fièvre ? Un peu au "
    "début, 38 le premier soir, plus depuis. Vous fumez ? Non, j'ai arrêté il y a cinq ans. Vous prenez des "
    "médicaments en ce moment ? Du Kardégic et de l'amlodipine pour la tension. Des allergies ? Non, pas "
    "que je sache. Je vais vous examiner. La tension est à 135/80. J'écoute les poumons : quelques "
    "sibilants aux deux bases, pas de crépitants. La gorge est un peu rouge. Bon, ça ressemble à une toux "
    "post-virale. Je vous prescris un sirop et on fait une radio des poumons si ça ne passe pas d'ici "
    "trois semaines. Très bien, merci docteur.";

// The report as the model would draft it from `review_transcript`; the
// "contage familial" was never said.
storage::CompteRenduStructured review_report() {
    return storage::CompteRenduStructured{
        "Toux sèche depuis dix jours.",
        "Hypertension artérielle traitée par amlodipine. Kardégic. Ancienne fumeuse, sevrée depuis 5 ans. "
        "Pas d'allergie connue.",
        "Toux sèche évoluant depuis une dizaine de jours, à prédominance nocturne, gênant le sommeil. "
        "Fièvre à 38 °C le premier soir, apyrexie depuis. Notion de contage familial.",
        "TA 135/80. Auscultation pulmonaire : sibilants aux deux bases, pas de crépitants. Gorge "
        "érythémateuse.",
        "Toux post-virale probable. Sirop antitussif. Radiographie pulmonaire si persistance au-delà de "
        "trois semaines."};
}

int seed_review(const std::filesystem::path& data_dir) {
    auto lock = app::InstanceLock::acquire(data_dir);
    if (!lock) return failed(lock.error());
    platform::LibsecretSecretStore secrets;
    auto state = start_as_the_app(secrets, data_dir);
    if (!state) return failed(state.error());
    auto db = (*state)->db->lock();
    namespace repository = storage::repository;
    const auto now = time::now();
    const auto add = [&](std::string patient_ref, std::chrono::hours ago) -> Result<Uuid> {
        const auto started = now - ago;
        repository::consultations::Consultation consultation{.id = Uuid::new_v4(),
                                                             .started_at = started,
                                                             .ended_at = started + std::chrono::minutes(14),
                                                             .patient_ref = std::move(patient_ref),
                                                             .motif = "Toux",
                                                             .consent_given = true,
                                                             .state = storage::ConsultationState::review};
        if (auto inserted = repository::consultations::insert(*db, consultation); !inserted) {
            return fail(std::move(inserted.error()));
        }
        if (auto said = repository::transcripts::upsert_partial(*db, consultation.id, review_transcript, 0.92F);
            !said) {
            return fail(std::move(said.error()));
        }
        if (auto drafted = repository::compte_rendus::upsert(*db, consultation.id, review_report(), "demo");
            !drafted) {
            return fail(std::move(drafted.error()));
        }
        return consultation.id;
    };
    auto recent = add("DEMO-TOUX", std::chrono::hours(2));
    if (!recent) return failed(recent.error());
    auto old = add("DEMO-ARCHIVE", std::chrono::hours(24 * 40));
    if (!old) return failed(old.error());
    if (auto finalized = repository::compte_rendus::finalize(*db, *old); !finalized) return failed(finalized.error());
    if (auto purged = repository::retention::purge_transcript(*db, *old, now); !purged) return failed(purged.error());
    std::printf("2 consultations à relire ajoutées\n");
    return 0;
}

void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Writes the archive's records as one mono 32-bit float WAV file. A damaged
// tail is reported; the records before it are still written.
int export_audio(const std::filesystem::path& data_dir, const std::string& id_text, std::int64_t rate,
                 const std::string& output) {
    const auto id = Uuid::parse(id_text);
    if (!id || rate <= 0 || rate > 384000) return usage();
    // The key is read, never created: without it no archive can be read.
    platform::LibsecretSecretStore secrets;
    auto key = crypto::keyring::read_audio_key(secrets);
    if (!key) return failed(std::move(key.error()).context("clé audio illisible"));
    if (!*key || (*key)->size() != crypto::keyring::key_size) return failed(Error("aucune clé audio valide dans le trousseau"));
    app::AudioKey audio_key{};
    std::copy((*key)->begin(), (*key)->end(), audio_key.begin());
    wipe((*key)->data(), (*key)->size());
    WipeOnExit wipe_key(audio_key);
    std::ifstream in(commands::recording::audio_path(data_dir, *id), std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "audio : aucune archive pour %s\n", id_text.c_str());
        return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto archive = audio::decrypt_records(bytes, audio_key, static_cast<std::size_t>(rate) * 30);
    std::size_t samples = 0;
    for (const auto& record : archive.records) samples += record.size();
    // A consultation's voice: 0600 even when the file already existed with
    // looser modes, and never written through a link.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        std::fprintf(stderr, "audio : écriture de %s impossible : %s\n", output.c_str(),
                     os_error::describe(errno).c_str());
        if (fd >= 0) ::close(fd);
        return 1;
    }
    ::close(fd);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    const auto data_bytes = static_cast<std::uint32_t>(samples * 4);
    const auto sample_rate = static_cast<std::uint32_t>(rate);
    out.write("RIFF", 4);
    put_le(out, 36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 3, 2);  // IEEE float
    put_le(out, 1, 2);
    put_le(out, sample_rate, 4);
    put_le(out, sample_rate * 4, 4);
    put_le(out, 4, 2);
    put_le(out, 32, 2);
    out.write("data", 4);
    put_le(out, data_bytes, 4);
    for (const auto& record : archive.records) {
        for (float sample : record) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &sample, sizeof bits);
            put_le(out, bits, 4);
        }
    }
    if (!out) {
        std::fprintf(stderr, "audio : écriture de %s impossible\n", output.c_str());
        return 1;
    }
    std::printf("%zu enregistrement(s), %zu échantillons\n", archive.records.size(), samples);
    if (archive.damage) {
        std::fprintf(stderr, "audio : %s\n", archive.damage->c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe (`varnel-cli list | head`) is a write error, as in the app.
    varnel::spawn::ignore_sigpipe();
    // Like the app: what this tool writes (the database, a WAV of a
    // consultation) is the doctor's alone.
    app::restrict_new_file_modes();
    auto arguments = parse_arguments(argc, argv);
    if (!arguments) return usage();
    (void)logging::install(environment_variable("VARNEL_LOG").value_or("warn"));

    if (arguments->command == "seed") {
        if (!arguments->data_dir) {
            std::fputs("varnel-cli seed : indiquez le dossier de données avec --data-dir\n", stderr);
            return 2;
        }
        return seed(*arguments->data_dir, *arguments->number);
    }
    if (arguments->command == "seed-review") {
        if (!arguments->data_dir) {
            std::fputs("varnel-cli seed-review : indiquez le dossier de données avec --data-dir\n", stderr);
            return 2;
        }
        return seed_review(*arguments->data_dir);
    }

    std::filesystem::path data_dir;
    if (arguments->data_dir) {
        data_dir = *arguments->data_dir;
    } else {
        auto found = app::data_dir(environment_variable("XDG_DATA_HOME"), environment_variable("HOME"));
        if (!found) return failed(found.error());
        data_dir = *found;
    }
    if (arguments->command == "audio") {
        return export_audio(data_dir, arguments->consultation, *arguments->number, arguments->output);
    }
    return list(data_dir, arguments->number);
}
