// The program's command table: one line per command, its argument keys and
// where it runs. Commands of the desktop shell itself are added by the shell.
#include "commands/backup.hpp"
#include "commands/consultations.hpp"
#include "commands/dispatcher.hpp"
#include "commands/recording.hpp"

namespace varnel::commands {

namespace {

// Turns a body's typed result into the JSON answer.
template <typename T>
Reply answer(Result<T> result) {
    if (!result) return fail(result.error());
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json(nullptr);
    } else {
        return nlohmann::ordered_json(std::move(*result));
    }
}

}  // namespace

std::vector<Command> core_commands() {
    std::vector<Command> table;
    table.push_back(bind<OptionalCount>(
        "list_consultations", RunsOn::main, {"limit"},
        [](CommandContext& context, OptionalCount limit) {
            return answer(consultations::list_consultations(context.state, limit.value));
        }));
    table.push_back(bind<>("count_pending_crs", RunsOn::main, {}, [](CommandContext& context) {
        return answer(consultations::count_pending_crs(context.state));
    }));
    table.push_back(bind<std::string>("export_db", RunsOn::main, {"targetPath"},
                                      [](CommandContext& context, std::string target_path) {
                                          return answer(backup::export_db(context.state, target_path));
                                      }));
    table.push_back(bind<std::string>(
        "import_db", RunsOn::main, {"sourcePath"}, [](CommandContext& context, std::string source_path) {
            return answer(backup::import_db(context.state, context.secrets, source_path));
        }));
    table.push_back(bind<>("backup_stats", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        auto stats = backup::backup_stats(context.state);
        if (!stats) return fail(stats.error());
        return backup::to_json(*stats);
    }));
    table.push_back(bind<std::optional<std::string>, std::optional<std::string>, bool>(
        "start_recording", RunsOn::main, {"patientRef", "motif", "consentGiven"},
        [](CommandContext& context, std::optional<std::string> patient_ref,
           std::optional<std::string> motif, bool consent_given) {
            return answer(recording::start_recording(context.state, context.app, std::move(patient_ref),
                                                     std::move(motif), consent_given));
        }));
    table.push_back(bind<>("pause_recording", RunsOn::main, {}, [](CommandContext& context) {
        return answer(recording::pause_recording(context.state));
    }));
    table.push_back(bind<>("resume_recording", RunsOn::main, {}, [](CommandContext& context) {
        return answer(recording::resume_recording(context.state));
    }));
    // Waits for the last chunk and the final text: never on the main thread.
    table.push_back(bind<>("stop_recording", RunsOn::async, {}, [](CommandContext& context) {
        return answer(recording::stop_recording(context.state, context.app));
    }));
    return table;
}

}  // namespace varnel::commands
