// varnel-cli: the database from the command line, with the same keys and
// start-up as the app (for support, scripts and end-to-end test set-up).
//   varnel-cli list [limit]     the history, as the home screen gets it (JSON)
//   varnel-cli seed <count>     adds <count> finished demo consultations
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/startup.hpp"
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
    std::fputs("usage : varnel-cli list [limite] | varnel-cli seed <nombre>\n", stderr);
    return 2;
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
    if (argc >= 3) {
        number = parse_count(argv[2]);
        if (!number) return usage();
    }
    if ((command != "list" && command != "seed") || (command == "seed" && !number)) return usage();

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

    auto rows = commands::consultations::list_consultations(**state, number);
    if (!rows) {
        std::fprintf(stderr, "%s\n", rows.error().outermost().c_str());
        return 1;
    }
    std::printf("%s\n", rows->dump(2).c_str());
    return 0;
}
