#pragma once

#include <atomic>
#include <vector>

#include <gtk/gtk.h>

#include "commands/dispatcher.hpp"

namespace varnel::shell {

// Set by `app_restart`; the program starts itself again once the window closed.
extern std::atomic<bool> restart_requested;

// Desktop services offered to the page as commands: clipboard, file dialogs,
// notifications, version, restart. They all run on the GTK main thread.
[[nodiscard]] std::vector<commands::Command> shell_commands(GtkApplication* application);

}  // namespace varnel::shell
