#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/dispatcher.hpp"
#include "shell/schemes.hpp"

namespace varnel::shell {

struct WindowOptions {
    // Lets WebKitWebDriver drive this window (test builds only).
    bool automation = false;
};

struct MainWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Where the page's commands go; owned by the view's context.
    IpcEndpoint* ipc = nullptr;
};

// Creates the main window, hidden, and starts loading our front end in it, so
// that the web process starts while the rest of start-up runs. Commands of
// the page wait until a dispatcher is given to `ipc`; the dispatcher must
// then outlive the window. Show it with `gtk_widget_show_all`.
[[nodiscard]] MainWindow create_main_window(GtkApplication* application, const WindowOptions& options);

}  // namespace varnel::shell
