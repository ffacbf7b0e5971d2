// varnel-cli: the database from the command line, with the same keys and
// start-up as the app (for support, scripts and end-to-end test set-up).
//   varnel-cli list [limit]     the history, as the home screen gets it (JSON)
//   varnel-cli seed <count>     adds <count> finished demo consultations
//   varnel-cli audio <id> <rate> <out.wav>
//                               decrypts a consultation's audio archive
//                               (recorded at <rate> Hz) to a WAV file
#include <charconv>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/startup.hpp"
#include "audio/flusher.hpp"
#include "commands/recording.hpp"
#include "commands/consultations.hpp"
#include "platform/libsecret_secret_store.hpp"
#include "storage/repository/consultations.hpp"

namespace {

using namespace varnel;

std::optional<std::string> environment_variable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

std::optional<std::int64_t> parse_count(const char* text) {
    std::int64_t value = 0;
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc{} || end != view.data() + view.size() || value < 0) return std::nullopt;
    return value;
}

int usage() {
    std::fputs(
        "usage : varnel-cli list [limite] | varnel-cli seed <nombre> | "
        "varnel-cli audio <consultation> <fréquence> <sortie.wav>\n",
        stderr);
    return 2;
}

void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Writes the archive's records as one mono 32-bit float WAV file. A damaged
// tail is reported; the records before it are still written.
int export_audio(app::AppState& state, const std::string& id_text, std::int64_t rate,
                 const std::string& output) {
    const auto id = Uuid::parse(id_text);
    if (!id || rate <= 0 || rate > 384000) return usage();
    std::ifstream in(commands::recording::audio_path(state.data_dir, *id), std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "audio : aucune archive pour %s\n", id_text.c_str());
        return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto archive = audio::decrypt_records(bytes, state.audio_key, static_cast<std::size_t>(rate) * 30);
    std::size_t samples = 0;
    for (const auto& record : archive.records) samples += record.size();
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

int seed(app::AppState& state, std::int64_t count) {
    auto db = state.db->lock();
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
            std::fprintf(stderr, "seed : %s\n", inserted.error().full().c_str());
            return 1;
        }
    }
    std::printf("%lld consultations ajoutées\n", static_cast<long long>(count));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    std::optional<std::int64_t> number;
    const bool audio_export = command == "audio";
    if (audio_export && argc != 5) return usage();
    if (audio_export) number = parse_count(argv[3]);
    if (audio_export && !number) return usage();
    if (!audio_export && argc >= 3) {
        number = parse_count(argv[2]);
        if (!number) return usage();
    }
    if ((command != "list" && command != "seed" && !audio_export) || (command == "seed" && !number)) {
        return usage();
    }

    platform::LibsecretSecretStore secrets;
    auto state = app::start({.secrets = secrets,
                             .log_filter = environment_variable("VARNEL_LOG").value_or("warn"),
                             .xdg_data_home = environment_variable("XDG_DATA_HOME"),
                             .home = environment_variable("HOME"),
                             .apply_pending_import = nullptr});
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().full().c_str());
        return 1;
    }
    if (command == "seed") return seed(**state, *number);
    if (audio_export) return export_audio(**state, argv[2], *number, argv[4]);

    auto rows = commands::consultations::list_consultations(**state, number);
    if (!rows) {
        std::fprintf(stderr, "%s\n", rows.error().outermost().c_str());
        return 1;
    }
    std::printf("%s\n", rows->dump(2).c_str());
    return 0;
}
