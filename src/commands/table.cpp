// The program's command table: one line per command, its argument keys and
// where it runs. Commands of the desktop shell itself are added by the shell.
#include "app/retention.hpp"
#include "commands/backup.hpp"
#include "commands/consultations.hpp"
#include "commands/dispatcher.hpp"
#include "commands/letters.hpp"
#include "commands/microphone.hpp"
#include "commands/recording.hpp"
#include "commands/reports.hpp"
#include "commands/runtime.hpp"
#include "llm/queue.hpp"
#include "storage/backup/backup.hpp"
#include "stt/install/engine_setup.hpp"
#include "stt/install/installer.hpp"
#include "update/updater.hpp"
#include "util/wipe.hpp"

namespace varnel::commands {

namespace {

// Turns a body's typed result into the JSON answer.
template <typename T>
Reply answer(Result<T> result) {
    // The error leaves as it came: no context is added here, so the page gets the text that the
    // called module chose. Bodies that build their JSON by hand repeat this same check before they
    // touch the value.
    if (!result) return fail(result.error());
    // The choice has to be made at compile time. With `Result<void>` there is no value to
    // dereference, so the other branch would not compile if it were instantiated; `if constexpr`
    // drops it for that type.
    if constexpr (std::is_void_v<T>) {
        // A command with nothing to say still answers with JSON: null means it succeeded, and a
        // failure has already left through the error path above.
        return nlohmann::ordered_json(nullptr);
    } else {
        // Needs a `T` that nlohmann can convert, either a type it knows, such as a string, a
        // number or a vector of them, or one with its own conversion. A type without one fails to
        // compile here, not at run time. Moving the value avoids copying a long text such as a
        // transcript.
        return nlohmann::ordered_json(std::move(*result));
    }
}

}  // namespace

// Builds the list that ties a command name sent by the page to the function doing the work. An
// entry gives the argument types, the name, the thread, the JSON keys and a body that calls its
// module and wraps the outcome with `answer` or by hand. Types, keys and body parameters are
// matched by position, so all three change together. The bodies capture nothing: state, secrets
// and the shell's handle arrive through `CommandContext` on each call. Work that may take long is
// marked `async`; `quit` waits for it within its time budget.
std::vector<Command> core_commands() {
    std::vector<Command> table;
    table.push_back(bind<OptionalCount>(
        "list_consultations", RunsOn::main, {"limit"},
        [](CommandContext& context, OptionalCount limit) {
            return answer(consultations::list_consultations(context.state, limit.value));
        }));
    // The history's search field: filtered as the doctor types.
    table.push_back(bind<std::string, OptionalCount, OptionalCount>(
        "search_consultations", RunsOn::main, {"query", "limit", "offset"},
        [](CommandContext& context, std::string query, OptionalCount limit, OptionalCount offset) {
            // An absent limit or offset is handed on as it is. No default is chosen in this table,
            // so the page size belongs to the consultations module, for this search as for the
            // plain list.
            return answer(consultations::search_consultations(context.state, query, limit.value, offset.value));
        }));
    table.push_back(bind<>("count_pending_crs", RunsOn::main, {}, [](CommandContext& context) {
        return answer(consultations::count_pending_crs(context.state));
    }));
    // `passphrase`, when given, protects the backup for another computer; the
    // text is wiped once used. Off the main thread: a copy of the whole
    // database, and with a passphrase a second of key derivation.
    table.push_back(bind<std::string, std::optional<std::string>>(
        "export_db", RunsOn::async, {"targetPath", "passphrase"},
        [](CommandContext& context, std::string target_path, std::optional<std::string> passphrase) {
            // The outcome is kept in a local instead of being returned at once, so that the wipe
            // below runs after a failed export as well as after a successful one.
            auto exported = backup::export_db(context.state, target_path, passphrase);
            // An absent passphrase leaves nothing to wipe, and the test also keeps the optional
            // from being dereferenced while empty. The body owns this string by value and passed
            // it on without moving it, so its buffer still holds the text at this point.
            if (passphrase) wipe(passphrase->data(), passphrase->size());
            return answer(std::move(exported));
        }));
    table.push_back(bind<std::string, std::optional<std::string>>(
        "import_db", RunsOn::async, {"sourcePath", "passphrase"},
        [](CommandContext& context, std::string source_path, std::optional<std::string> passphrase) {
            // Unlike the export, an import is also given the secrets store. The outcome is again
            // held until the passphrase has been wiped, whether the import worked or not.
            auto imported = backup::import_db(context.state, context.secrets, source_path, passphrase);
            if (passphrase) wipe(passphrase->data(), passphrase->size());
            return answer(std::move(imported));
        }));
    table.push_back(bind<std::string>("backup_protection", RunsOn::main, {"sourcePath"},
                                      [](CommandContext&, std::string source_path) {
                                          // Works from the chosen file alone, hence the unnamed
                                          // context: the page can ask this before it calls
                                          // `import_db`, whose passphrase is optional.
                                          return answer(backup::backup_protection(source_path));
                                      }));
    table.push_back(bind<std::string>("check_passphrase", RunsOn::main, {"passphrase"},
                                      [](CommandContext&, std::string passphrase) {
                                          // Order matters: check, wipe, then answer. The result
                                          // outlives the text, so it must never hold a view or
                                          // pointer into `passphrase`; it would read wiped memory.
                                          auto checked = backup::check_passphrase(passphrase);
                                          wipe(passphrase.data(), passphrase.size());
                                          return answer(std::move(checked));
                                      }));
    // Asked as the doctor types the phrase of a protected export.
    table.push_back(bind<std::string>("estimate_passphrase", RunsOn::main, {"passphrase"},
                                      [](CommandContext&, std::string passphrase) {
                                          // Called again as the phrase grows, so a new copy of the
                                          // text arrives with each call and is wiped before that
                                          // call answers. It runs on the main thread and has to
                                          // stay quick.
                                          auto estimate = backup::estimate_passphrase(passphrase);
                                          wipe(passphrase.data(), passphrase.size());
                                          return answer(std::move(estimate));
                                      }));
    // The body returns plain JSON and not a `Result`, so it does not go through `answer`. The
    // spelled-out return type makes the conversion to `Reply` happen inside the lambda.
    table.push_back(bind<>("suggest_passphrase", RunsOn::main, {}, [](CommandContext&) -> Reply {
        return nlohmann::ordered_json(backup::suggest_passphrase());
    }));
    // Why a restore staged during the last run was not applied, or null.
    table.push_back(bind<>("import_notice", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        // Read by reference and left in place, so the page may ask several times during a run and
        // get the same notice. Both arms below are written as `ordered_json` because the
        // conditional operator needs one common type.
        const auto& notice = context.state.import_notice;
        return notice ? nlohmann::ordered_json(*notice) : nlohmann::ordered_json(nullptr);
    }));
    table.push_back(bind<>("backup_stats", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        // The stats become JSON through the backup module's own `to_json`, so the error is handled
        // here by hand; `answer` would instead rely on nlohmann's conversion of the type.
        auto stats = backup::backup_stats(context.state);
        if (!stats) return fail(stats.error());
        return backup::to_json(*stats);
    }));
    // Minutes of child processes: on the task pool, never on the main thread.
    // `model`: "standard" (absent) or "light".
    table.push_back(bind<std::optional<std::string>>(
        "install_sidecar", RunsOn::async, {"model"},
        [](CommandContext& context, std::optional<std::string> model) {
            // The model name is passed on unchecked, absent or not; the installer decides what it
            // means. If the program quits meanwhile, `quit` calls the installer's `stop_running`
            // before it waits for the commands, so that this one can end within the time budget
            // instead of using it up.
            return answer(stt::install::installer::install_sidecar_command(
                context.app, context.state.data_dir, model));
        }));
    table.push_back(bind<>("engine_status", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        return stt::install::engine_setup::engine_status(context.state.data_dir);
    }));

    // Readiness.
    table.push_back(bind<>("bootstrap_status", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        // The provider is read from the process environment at each call and handed in as a value.
        // `init_runtime` and `check_llm_connection` read the environment the same way, which keeps
        // the three answers based on the same source.
        return runtime::to_json(runtime::bootstrap_status(
            context.state, context.secrets, llm::LlmEnvironment::from_process().llm_provider));
    }));
    table.push_back(bind<std::string, std::string>(
        "set_llm_key", RunsOn::main, {"provider", "key"},
        [](CommandContext& context, std::string provider, std::string key) {
            // Two steps, in this order: store the key, then rebuild the client from the secrets
            // store. The client is not given the key directly, so a refresh made first would still
            // work with the previous one.
            auto stored = runtime::set_llm_key(context.secrets, provider, key);
            // Placed before the test of `stored`, so the key is wiped on the failure path too.
            wipe(key.data(), key.size());
            // When the key could not be stored, the client in use is left alone and the page gets
            // the storage error.
            if (!stored) return answer(std::move(stored));
            // The command answers with the outcome of the refresh. An error from this point on
            // therefore does not mean that the key was lost: it has already been stored.
            return answer(runtime::refresh_llm_client(context.state, context.secrets,
                                                      llm::LlmEnvironment::from_process(),
                                                      {context.state.timings.llm_request_timeout, {}}));
        }));
    table.push_back(bind<>("retry_queue_status", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        return runtime::retry_queue_status(context.state);
    }));
    table.push_back(bind<>("init_runtime", RunsOn::main, {}, [](CommandContext& context) {
        return answer(runtime::init_runtime(context.state, context.app, context.secrets,
                                            llm::LlmEnvironment::from_process(),
                                            {context.state.timings.llm_request_timeout, {}}));
    }));
    table.push_back(bind<>("check_llm_connection", RunsOn::async, {}, [](CommandContext& context) -> Reply {
        // Gets the secrets and the environment but not the state's client; the state supplies only
        // the request timeout. It can therefore be called whether or not a client has been set up,
        // and it does not replace one.
        return runtime::to_json(runtime::check_llm_connection(
            context.secrets, llm::LlmEnvironment::from_process(),
            {context.state.timings.llm_request_timeout, {}}));
    }));

    // Reports.
    table.push_back(bind<std::string>("generate_cr", RunsOn::async, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          // Runs off the main thread, as do the other `generate_`
                                          // commands, while reading, editing and finalizing a
                                          // report stay on it. `quit` waits for a generation under
                                          // way, and returns false if that outlasts the grace
                                          // period.
                                          return answer(reports::generate_cr(context.state, id));
                                      }));
    table.push_back(bind<reports::RegenerateSectionArgs>(
        "regenerate_section", RunsOn::async, {"args"},
        [](CommandContext& context, reports::RegenerateSectionArgs args) {
            // One key, `args`, carries the whole object, already turned into its struct when the
            // body runs. A new field belongs in that struct, not in the key list here.
            return answer(reports::regenerate_section(context.state, args));
        }));
    table.push_back(bind<std::string>("get_cr", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(reports::get_cr(context.state, id));
                                      }));
    // The doctor's corrections of the review screen.
    table.push_back(bind<std::string, JsonObject>(
        "save_cr_sections", RunsOn::main, {"consultationId", "sections"},
        [](CommandContext& context, std::string id, JsonObject sections) {
            return answer(reports::save_cr_sections(context.state, id, sections.value));
        }));
    // A report the retry queue gave up on: why, and asking for it again.
    table.push_back(bind<std::string>(
        "cr_failure", RunsOn::main, {"consultationId"}, [](CommandContext& context, std::string id) -> Reply {
            // The id is parsed first, so a malformed one is answered with an error before the
            // database is read.
            auto parsed = reports::parse_consultation_id(id);
            if (!parsed) return Reply(fail(parsed.error()));
            auto reason = llm::queue::failure_reason(*context.state.db, *parsed);
            if (!reason) return Reply(fail(reason.error()));
            // Two layers are opened here. The `Result` was checked above, so a failed query is an
            // error; the inner value may still be empty, which means no failure is recorded and
            // gives null. With a reason present, `**reason` is its text.
            return Reply(*reason ? nlohmann::ordered_json(**reason) : nlohmann::ordered_json(nullptr));
        }));
    table.push_back(bind<std::string>(
        "retry_cr", RunsOn::main, {"consultationId"}, [](CommandContext& context, std::string id) -> Reply {
            auto parsed = reports::parse_consultation_id(id);
            if (!parsed) return Reply(fail(parsed.error()));
            // Checked before the queue is touched: while a restore is staged, asking again is
            // refused and the queue stays as it was. `cr_failure` only reads, so it has no such
            // check.
            if (auto open = storage::backup::refuse_while_import_staged(context.state.data_dir);
                !open) {
                return Reply(fail(open.error()));
            }
            // `get()` lends the queue without giving it away: the state keeps ownership, and the
            // pointer is null when the state holds no queue.
            return answer(llm::queue::retry(*context.state.db, context.state.retry_queue.get(), *parsed));
        }));
    table.push_back(bind<std::string>("copy_cr", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(reports::copy_cr(context.state, id));
                                      }));
    table.push_back(bind<std::string>("finalize_cr", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(reports::finalize_cr(context.state, id));
                                      }));
    table.push_back(bind<std::string>("is_cr_finalized", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(reports::is_cr_finalized(context.state, id));
                                      }));
    table.push_back(bind<std::string>("get_transcript", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(reports::get_transcript(context.state, id));
                                      }));
    // Letters to colleagues, the patient's instructions and the writing profile.
    table.push_back(bind<>("get_writing_profile", RunsOn::main, {}, [](CommandContext& context) {
        return answer(letters::get_writing_profile(context.state));
    }));
    table.push_back(
        bind<std::string, std::string, std::string, std::string, std::string, std::string>(
            "set_writing_profile", RunsOn::main,
            {"preferences", "signatureName", "signatureTitle", "signatureRpps", "signatureAddress",
             "signaturePhone"},
            [](CommandContext& context, std::string preferences, std::string name,
               std::string title, std::string rpps, std::string address, std::string phone) {
                // Six strings in a row look the same to the compiler. If `signatureName` and
                // `signatureTitle` were swapped in the key list alone, the code would still build
                // and store the title as the name. Naming the fields protects this half of the
                // path only; the keys and the parameters above must be kept in step by hand. The
                // initializers must also follow the order in which the struct declares its fields.
                return answer(letters::set_writing_profile(context.state,
                                                           {.preferences = std::move(preferences),
                                                            .signature_name = std::move(name),
                                                            .signature_title = std::move(title),
                                                            .signature_rpps = std::move(rpps),
                                                            .signature_address = std::move(address),
                                                            .signature_phone = std::move(phone)}));
            }));
    table.push_back(bind<std::string>("list_documents", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(letters::list_documents(context.state, id));
                                      }));
    table.push_back(
        bind<std::string, std::string, std::optional<std::string>, std::string, std::string>(
            "generate_letter", RunsOn::async,
            {"consultationId", "specialty", "recipientName", "question", "urgency"},
            [](CommandContext& context, std::string id, std::string specialty,
               std::optional<std::string> recipient_name, std::string question,
               std::string urgency) {
                // Only the recipient's name is optional, and it stays an optional all the way, so
                // a name that was not given remains distinct from an empty one. The four other
                // strings are matched by position, with the same risk when keys are reordered.
                return answer(letters::generate_letter(context.state,
                                                       {.consultation_id = std::move(id),
                                                        .specialty = std::move(specialty),
                                                        .recipient_name = std::move(recipient_name),
                                                        .question = std::move(question),
                                                        .urgency = std::move(urgency)}));
            }));
    table.push_back(bind<std::string, std::string>(
        "update_letter", RunsOn::main, {"letterId", "body"},
        [](CommandContext& context, std::string id, std::string body) {
            return answer(letters::update_letter(context.state, id, body));
        }));
    table.push_back(bind<std::string>("delete_letter", RunsOn::main, {"letterId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(letters::delete_letter(context.state, id));
                                      }));
    table.push_back(bind<std::string>("generate_instructions", RunsOn::async, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(
                                              letters::generate_instructions(context.state, id));
                                      }));
    table.push_back(bind<std::string, std::string>(
        "update_instructions", RunsOn::main, {"consultationId", "body"},
        [](CommandContext& context, std::string id, std::string body) {
            // Instructions are addressed by their consultation, whereas a letter has an id of its
            // own. The page therefore needs no further id to edit them.
            return answer(letters::update_instructions(context.state, id, body));
        }));
    // The page then writes the text with the shell's `clipboard_write_text`.
    table.push_back(bind<std::string, std::string>(
        "copy_document", RunsOn::main, {"kind", "id"},
        [](CommandContext& context, std::string kind, std::string id) {
            return answer(letters::copy_document(context.state, kind, id));
        }));
    table.push_back(bind<std::optional<std::string>, std::optional<std::string>, bool>(
        "start_recording", RunsOn::main, {"patientRef", "motif", "consentGiven"},
        [](CommandContext& context, std::optional<std::string> patient_ref,
           std::optional<std::string> motif, bool consent_given) {
            // The consent flag is a plain bool, unlike the two optional texts beside it, and it is
            // passed on as received. Nothing is decided about it in this table: the recording
            // module gets the value and must deal with false.
            return answer(recording::start_recording(context.state, context.app, std::move(patient_ref),
                                                     std::move(motif), consent_given));
        }));
    table.push_back(bind<>("recording_status", RunsOn::main, {}, [](CommandContext& context) {
        return answer(recording::recording_status(context.state));
    }));
    table.push_back(bind<>("pause_recording", RunsOn::main, {}, [](CommandContext& context) {
        return answer(recording::pause_recording(context.state));
    }));
    table.push_back(bind<>("resume_recording", RunsOn::main, {}, [](CommandContext& context) {
        return answer(recording::resume_recording(context.state));
    }));
    // Waits for the archive's last record (a slow disk): never on the main thread.
    table.push_back(bind<>("stop_recording", RunsOn::async, {}, [](CommandContext& context) {
        // Serves the page's stop button only. When the program quits, the dispatcher has already
        // stopped taking commands, so the recording is ended by the stop step given to `quit`.
        return answer(recording::stop_recording(context.state, context.app));
    }));
    // Settings: how much audio is kept on this computer now.
    table.push_back(bind<>("retention_status", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        auto kept = app::retention::audio_kept(context.state.db, context.state.data_dir);
        if (!kept) return fail(kept.error());
        // Pairs inside the outer braces make nlohmann build an object, and the ordered type keeps
        // the keys as written. Two consultations holding 4096 bytes give
        // {"audio_consultations":2,"audio_bytes":4096}.
        return nlohmann::ordered_json{{"audio_consultations", kept->consultations}, {"audio_bytes", kept->bytes}};
    }));
    table.push_back(bind<std::string>("transcription_status", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(recording::transcription_status(context.state, id));
                                      }));
    table.push_back(bind<std::string>("recording_gaps", RunsOn::main, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(
                                              recording::recording_gaps(context.state, id));
                                      }));
    table.push_back(bind<std::string>("retranscribe", RunsOn::async, {"consultationId"},
                                      [](CommandContext& context, std::string id) {
                                          return answer(recording::retranscribe(context.state, context.app, id));
                                      }));

    // First-run microphone step: opening a device may take a moment, so off the main thread.
    table.push_back(bind<>("microphone_check", RunsOn::async, {}, [](CommandContext& context) {
        return answer(microphone::microphone_check(context.state));
    }));
    table.push_back(bind<>("microphone_test_start", RunsOn::async, {}, [](CommandContext& context) {
        // Answers once the test has been started, not when it is over. A test still running when
        // the program closes is stopped by `quit`, which calls `microphone_test.stop()` on the
        // state.
        return answer(microphone::microphone_test_start(context.state, context.app));
    }));
    table.push_back(bind<>("microphone_test_stop", RunsOn::async, {}, [](CommandContext& context) {
        microphone::microphone_test_stop(context.state);
        // The stop call gives no outcome to report, so an empty success is made up for `answer`,
        // and the page receives null like after other commands without a value.
        return answer(Result<void>{});
    }));

    // Software updates: both reach the network, so off the main thread. The
    // page restarts the program (`app_restart`) once the install succeeded.
    table.push_back(bind<>("update_check", RunsOn::async, {}, [](CommandContext& context) -> Reply {
        // The configuration is rebuilt from the data directory at each call, and `update_install`
        // does the same, so the two share no object that could go stale between them.
        auto found = update::check_for_update(update::UpdateConfig::built_in(context.state.data_dir));
        if (!found) return fail(found.error());
        return update::to_json(*found);
    }));
    // Once after a failed update was rolled back: the sentence for the doctor, or null.
    table.push_back(bind<>("update_rollback_notice", RunsOn::main, {}, [](CommandContext& context) -> Reply {
        // Takes the notice, where `import_notice` merely reads one: asking a second time gives
        // null. The page must show the sentence from the first answer, since it cannot fetch it
        // again.
        const auto notice = update::take_rollback_notice(update::layout_for(context.state.data_dir));
        return notice ? nlohmann::ordered_json(*notice) : nlohmann::ordered_json(nullptr);
    }));
    table.push_back(bind<>("update_install", RunsOn::async, {}, [](CommandContext& context) -> Reply {
        // No version is passed in: the install does not depend on what an earlier `update_check`
        // answered. That is why the version really installed is sent back.
        auto installed = update::install_update(update::UpdateConfig::built_in(context.state.data_dir));
        if (!installed) return fail(installed.error());
        // Both pairs of braces are needed. With a single pair, nlohmann would build the array
        // ["version", "..."] instead of an object with one key.
        return nlohmann::ordered_json{{"version", installed->text}};
    }));
    return table;
}

}  // namespace varnel::commands
