#pragma once

#include <atomic>
#include <filesystem>
#include <vector>

#include <gtk/gtk.h>

#include "commands/dispatcher.hpp"

namespace varnel::shell {

// Set by `app_restart`; the program starts itself again once the window closed.
extern std::atomic<bool> restart_requested;

// Desktop services offered to the page as commands: clipboard, file dialogs,
// notifications, our documents in the browser, printing, version, restart. They all
// run on the GTK main thread.
[[nodiscard]] std::vector<commands::Command> shell_commands(GtkApplication* application);

#ifdef VARNEL_AUTOMATION
// End-to-end test builds only: WebDriver cannot reach a native file chooser,
// so the choosers of this run answer from `folder` instead. Each one appends
// what it was asked (JSON line) to <folder>/requests.jsonl and answers with
// the path written in <folder>/answer, which it then removes; without that
// file it answers as a cancelled dialog.
void script_file_dialogs(std::filesystem::path folder);
#endif

}  // namespace varnel::shell
