/*
 * Creates the web view, starts loading the page before any window exists, and later puts the view
 * in the main window. start_front_end returns a view we own and an ipc endpoint without a
 * dispatcher; then either create_main_window hands the view to a window or discard_front_end
 * destroys it. While the view lives, decide_policy rules on each navigation.
 */
#include "shell/window.hpp"

#include <string>

#include "util/logging.hpp"
#include "shell/schemes.hpp"
#include "shell/web_security.hpp"

namespace varnel::shell {
namespace {

constexpr std::string_view log_target = "varnel_medical_lib::shell::window";

// A failed launch is only logged; the page is not told.
void open_in_browser(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        logging::warn(log_target, "could not open {} in the browser: {}", uri,
                      error ? error->message : "?");
        g_clear_error(&error);
    }
}

// The view only ever shows our own pages; web links go to the user's browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those on responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only a navigation in the view itself is let through; a new window is refused even for one of
    // our own pages.
    if (uri != nullptr && is_app_uri(uri) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The gesture test means a clicked https link opens the browser, while a script's redirect to
    // the same address is refused and logged.
    if (uri != nullptr && is_external_web_uri(uri) && webkit_navigation_action_is_user_gesture(action)) {
        open_in_browser(uri);
    } else {
        logging::warn(log_target, "navigation refused: {}", uri ? uri : "?");
    }
    // Reached for browser links too: the view must stay on its page in both cases.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) logging::debug(log_target, "page reçue");
    if (event == WEBKIT_LOAD_FINISHED) {
        logging::info(log_target, "page chargée : {}", webkit_web_view_get_uri(view));
    }
}

#ifdef VARNEL_AUTOMATION
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    logging::debug(log_target, "session d'automatisation ouverte");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "varnel-medical");
    webkit_application_info_set_version(info, 0, 1, 6);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The automation session asks for a view; it is given the existing one, passed as signal data,
    // rather than a new one.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         logging::debug(log_target, "vue remise à l'automatisation");
                         return WEBKIT_WEB_VIEW(data);
                     }),
                     view);
}
#endif

}  // namespace

MainWindow start_front_end(const WindowOptions& options) {
    WebKitWebContext* context = webkit_web_context_new();
#ifdef VARNEL_AUTOMATION
    if (options.automation) webkit_web_context_set_automation_allowed(context, TRUE);
#else
    (void)options;
#endif

#ifdef VARNEL_AUTOMATION
    const gboolean automated = options.automation ? TRUE : FALSE;
#else
    const gboolean automated = FALSE;
#endif
    // Outside test builds the view can never be driven from outside.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", automated, nullptr));
    // Both schemes must be registered before the load below. The ipc one needs the view, to
    // compare it with the sender of each request, so the view is created first.
    register_asset_scheme(context);
    IpcEndpoint* ipc = register_ipc_scheme(context, view, nullptr);
#ifdef VARNEL_AUTOMATION
    if (options.automation) {
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
    }
#endif
    // Drops our reference only; the context, and the ipc endpoint it owns, now live as long as the
    // view keeps them.
    g_object_unref(context);  // the view keeps it

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    // A new widget's reference is floating; sinking it makes it a real one, which
    // create_main_window or discard_front_end releases.
    g_object_ref_sink(view);  // ours until a window takes it
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, std::string(app_start_uri).c_str());
    // The null window marks the view as still ours.
    return MainWindow{nullptr, view, ipc};
}

void create_main_window(GtkApplication* application, MainWindow& front_end) {
    WebKitWebView* view = front_end.view;
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "Varnel Médical");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GdkGeometry minimum{};
    minimum.min_width = 900;
    minimum.min_height = 600;
    // The mask says that only the minimum size is set, so the other geometry fields are ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // window.close() from the page (and the automation session) closes the window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    // Must follow gtk_container_add: released earlier, our reference could be the last and the
    // view would be destroyed.
    g_object_unref(view);  // the window holds it now
    front_end.window = window;
}

// For a start-up that ends before a window was made. Once a window holds the view this does
// nothing, since our reference is already gone.
void discard_front_end(MainWindow& front_end) {
    if (front_end.view == nullptr || front_end.window != nullptr) return;
    gtk_widget_destroy(GTK_WIDGET(front_end.view));
    g_object_unref(front_end.view);
    // The reset also drops the ipc pointer, whose endpoint goes away with the context.
    front_end = {};
}

}  // namespace varnel::shell
