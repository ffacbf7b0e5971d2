#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/dispatcher.hpp"

namespace varnel::shell {

struct WindowOptions {
    // Lets WebKitWebDriver drive this window (test builds only).
    bool automation = false;
};

// Creates the main window with its web view showing our front end. The
// dispatcher must outlive the window.
[[nodiscard]] WebKitWebView* create_main_window(GtkApplication* application,
                                                commands::Dispatcher& dispatcher,
                                                const WindowOptions& options);

}  // namespace varnel::shell
