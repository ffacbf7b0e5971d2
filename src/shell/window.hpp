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

// Creates the view and starts loading our front end in it, before anything
// else of start-up, so that the web process starts as early as it can. The
// result has no window yet (`window` is null) and holds a reference to the
// view. Commands of the page wait until a dispatcher is given to `ipc`; the
// dispatcher must then outlive the view.
[[nodiscard]] MainWindow start_front_end(const WindowOptions& options);

// Puts the view of `start_front_end` into the application's main window,
// hidden; show it with `gtk_widget_show_all`. The window then owns the view.
void create_main_window(GtkApplication* application, MainWindow& front_end);

// Destroys a view that never got a window (the start-up stopped before).
void discard_front_end(MainWindow& front_end);

}  // namespace varnel::shell
