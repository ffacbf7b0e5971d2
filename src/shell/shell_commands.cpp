/*
 * Builds the table of desktop commands the page can call: clipboard, file choosers, notifications,
 * documents, printing, version and restart. Each entry binds a name and its argument names to a
 * lambda that runs on the main thread and returns JSON or an error whose outermost message reaches
 * the page. The choosers share add_filter and run_chooser. In automation builds, once a folder is
 * set, the choosers and open_document go through files there instead of the desktop.
 */
#include "shell/shell_commands.hpp"

#include <optional>
#include <string>
#ifdef VARNEL_AUTOMATION
#include <fstream>
#include <sstream>
#include <system_error>
#endif

#include "app/app_state.hpp"
#include "commands/documents.hpp"
#include "commands/printable.hpp"
#include "llm/client.hpp"
#include "util/logging.hpp"
#include "platform/app_handle.hpp"
#include "shell/printing.hpp"

namespace varnel::shell {

// Written by app_restart before it quits the application, so whoever reads it after the main loop
// has ended sees the final value.
std::atomic<bool> restart_requested{false};

namespace {

using commands::bind;
using commands::CommandContext;
using commands::Reply;
using commands::RunsOn;
using OptionalText = std::optional<std::string>;

// Looked up each time a command runs, since the table may be built before a window exists. Null
// when the application has no window; GTK then shows the dialog without a parent.
GtkWindow* main_window(GtkApplication* application) {
    return gtk_application_get_active_window(application);
}

// Without an extension no filter is added, even if a name was given. Name "Document PDF" with
// extension "pdf" shows that label and matches *.pdf; without a name the label is just "pdf".
void add_filter(GtkFileChooser* chooser, const OptionalText& name, const OptionalText& extension) {
    if (!extension) return;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.value_or(*extension).c_str());
    gtk_file_filter_add_pattern(filter, ("*." + *extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
}

// Runs a native chooser modally; the chosen path, or null when cancelled.
Reply run_chooser(GtkFileChooserNative* dialog) {
    // This spins a nested main loop until the dialog closes, so other main-thread work, further
    // commands included, can run in the meantime.
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    nlohmann::ordered_json chosen = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        // GTK returns null when the choice has no local path; the reply then stays null, as for a
        // cancelled dialog.
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    // Drops the reference the caller got on creating the dialog, so the caller must not use it
    // afterwards.
    g_object_unref(dialog);
    return chosen;
}

#ifdef VARNEL_AUTOMATION
// Empty means real dialogs. Once set, open_document also records the address it would have opened
// instead of launching the browser.
std::optional<std::filesystem::path> scripted_dialogs;

// Plays one chooser from files: logs the request, then reads and removes the answer, so each
// answer serves a single dialog.
Reply scripted_chooser(const std::filesystem::path& folder, const nlohmann::ordered_json& request) {
    std::ofstream(folder / "requests.jsonl", std::ios::app) << request.dump() << '\n';
    const auto answer_file = folder / "answer";
    std::ifstream in(answer_file);
    if (!in) return nlohmann::ordered_json(nullptr);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove(answer_file, ignored);
    // Line ends written after the path are trimmed: "/tmp/a.pdf" followed by a newline gives
    // /tmp/a.pdf. An empty answer file gives an empty string, not null.
    std::string path = text.str();
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return nlohmann::ordered_json(path);
}

// Absent arguments are logged as null, so the keys of a logged request do not depend on what the
// page passed.
nlohmann::ordered_json text_or_null(const OptionalText& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
#endif

}  // namespace

#ifdef VARNEL_AUTOMATION
void script_file_dialogs(std::filesystem::path folder) { scripted_dialogs = std::move(folder); }
#endif

// In each entry the lambda's parameters after the context follow the order of the argument names,
// so the two lists must change together. Some lambdas keep the bare application pointer, which
// must therefore outlive the table.
std::vector<commands::Command> shell_commands(GtkApplication* application) {
    std::vector<commands::Command> table;

    // The page may not write the clipboard without a user gesture; we can.
    table.push_back(bind<std::string>("clipboard_write_text", RunsOn::main, {"text"},
                                      [](CommandContext&, std::string text) -> Reply {
                                          GtkClipboard* clipboard =
                                              gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                                          // The length is passed in bytes, not characters.
                                          gtk_clipboard_set_text(clipboard, text.c_str(),
                                                                 static_cast<gint>(text.size()));
                                          // Asks the clipboard manager to keep the text, so it can
                                          // still be pasted after the application has closed.
                                          gtk_clipboard_store(clipboard);
                                          return nlohmann::ordered_json(nullptr);
                                      }));

    table.push_back(bind<std::string, OptionalText, OptionalText, OptionalText>(
        "dialog_save", RunsOn::main, {"title", "defaultName", "filterName", "extension"},
        [application](CommandContext&, std::string title, OptionalText default_name,
                      OptionalText filter_name, OptionalText extension) -> Reply {
#ifdef VARNEL_AUTOMATION
            if (scripted_dialogs) {
                return scripted_chooser(*scripted_dialogs,
                                        {{"dialog", "save"}, {"title", title},
                                         {"defaultName", text_or_null(default_name)},
                                         {"filterName", text_or_null(filter_name)},
                                         {"extension", text_or_null(extension)}});
            }
#endif
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                title.c_str(), main_window(application), GTK_FILE_CHOOSER_ACTION_SAVE,
                "_Enregistrer", "_Annuler");
            // GTK itself asks before an existing file is chosen, so a returned path may name a
            // file the doctor agreed to replace.
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            if (default_name) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name->c_str());
            add_filter(GTK_FILE_CHOOSER(dialog), filter_name, extension);
            return run_chooser(dialog);
        }));

    table.push_back(bind<std::string, OptionalText, OptionalText>(
        "dialog_open", RunsOn::main, {"title", "filterName", "extension"},
        [application](CommandContext&, std::string title, OptionalText filter_name,
                      OptionalText extension) -> Reply {
#ifdef VARNEL_AUTOMATION
            if (scripted_dialogs) {
                return scripted_chooser(*scripted_dialogs,
                                        {{"dialog", "open"}, {"title", title},
                                         {"filterName", text_or_null(filter_name)},
                                         {"extension", text_or_null(extension)}});
            }
#endif
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                title.c_str(), main_window(application), GTK_FILE_CHOOSER_ACTION_OPEN, "_Ouvrir",
                "_Annuler");
            // The reply holds a single path, so only one file may be picked.
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
            add_filter(GTK_FILE_CHOOSER(dialog), filter_name, extension);
            return run_chooser(dialog);
        }));

    table.push_back(bind<std::string, std::string>(
        "notify", RunsOn::main, {"title", "body"},
        [](CommandContext& context, std::string title, std::string body) -> Reply {
            context.app.notify(title, body);
            return nlohmann::ordered_json(nullptr);
        }));

    // One of our own documents (commands/documents.hpp), rendered for the
    // report service in use and shown by the system's browser, which prints.
    table.push_back(bind<std::string>(
        "open_document", RunsOn::main, {"name"}, [](CommandContext& context, std::string name) -> Reply {
            // The environment is read at each call; a provider that selects_azure does not accept
            // gets the ovh rendering.
            const auto service = llm::selects_azure(llm::LlmEnvironment::from_process().llm_provider)
                                     ? commands::documents::Service::azure
                                     : commands::documents::Service::ovh;
            auto rendered = commands::documents::render(name, context.app.resource_dir(),
                                                        context.state.data_dir, service);
            if (!rendered) return fail(rendered.error());
            GError* error = nullptr;
            char* uri = g_filename_to_uri(rendered->c_str(), nullptr, &error);
            if (uri == nullptr) {
                // The text is copied before g_clear_error frees it. It becomes the inner cause,
                // and the French sentence the outermost message, the one send_reply shows.
                const std::string cause = error ? error->message : "?";
                g_clear_error(&error);
                return fail(Error(cause).context("Impossible d'ouvrir le document."));
            }
            const std::string address(uri);
            g_free(uri);
#ifdef VARNEL_AUTOMATION
            if (scripted_dialogs) {
                std::ofstream(*scripted_dialogs / "requests.jsonl", std::ios::app)
                    << nlohmann::ordered_json{{"open", address}}.dump() << '\n';
                return nlohmann::ordered_json(address);
            }
#endif
            // error is still null here, as GLib requires, because a failed conversion has already
            // returned.
            if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
                const std::string cause = error ? error->message : "?";
                g_clear_error(&error);
                // The path is part of the message so that the doctor can still find the rendered
                // file by hand.
                return fail(Error(cause).context(
                    "Impossible d'ouvrir le document : aucun navigateur n'est configuré sur cet ordinateur. "
                    "Il se trouve ici : " + rendered->string()));
            }
            return nlohmann::ordered_json(address);
        }));

    // The report, a letter or the instructions through the system's print
    // dialog; {"printed": false} when the doctor cancelled it.
    table.push_back(bind<std::string, std::string, OptionalText>(
        "print_document", RunsOn::main, {"kind", "consultationId", "letterId"},
        [application](CommandContext& context, std::string kind, std::string consultation_id,
                      OptionalText letter_id) -> Reply {
            // Parsed first, so an invalid kind or id is reported without any dialog being shown.
            auto request = commands::printable::parse_request(kind, consultation_id, letter_id);
            if (!request) return fail(request.error());
            // The dialog step is passed in as a function, which leaves the printable code free of
            // GTK; the parent window is looked up only when that step runs.
            return commands::printable::print_document(
                context.state, *request,
                [application](const commands::printable::PrintableDocument& document) {
                    return printing::print(main_window(application), document);
                });
        }));

    table.push_back(bind<>("app_version", RunsOn::main, {}, [](CommandContext&) -> Reply {
        return nlohmann::ordered_json(VARNEL_VERSION);
    }));

    table.push_back(bind<>("app_restart", RunsOn::main, {}, [application](CommandContext&) -> Reply {
        // Set before quitting, so the flag is in place when the main loop ends. The quit takes
        // effect back in the loop, so this handler still returns its reply.
        restart_requested = true;
        g_application_quit(G_APPLICATION(application));
        return nlohmann::ordered_json(nullptr);
    }));
    return table;
}

}  // namespace varnel::shell
