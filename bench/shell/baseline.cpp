// The floor of start-up time on this machine: a minimal GTK 3 + WebKitGTK
// 4.1 program that opens one window and loads one small page from a custom
// scheme, nothing else. startup.sh times it beside varnel-medical.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Opens one GTK window with a WebKit view, loads this page through the custom "bench" scheme and
// prints a timestamped line at each stage. main reads the flag and starts the application,
// on_activate builds the window and starts the load, and on_load_changed reports its progress.
// With --automation the same view is handed to the driver's session when it asks for one. The page
// is a constant because serve passes its memory to WebKit without copying.
constexpr std::string_view page =
    "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>base</title></head>"
    "<body><h1>Varnel Médical</h1><p>page de référence</p></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    // The stream only points at the page's bytes, and the null destroy function means nobody frees
    // them. Lengths are in bytes, so the accented letters count as two.
    GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
    // WebKit keeps its own reference to the stream for as long as it reads, so ours is dropped
    // here.
    g_object_unref(stream);
}

// Same line and time format as the app's log, so one script reads both.
void stamp(const char* what, const char* detail) {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    // The part below one second, padded to six digits when printed: 45 µs past the second gives
    // ".000045".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::printf("%s.%06lldZ info  baseline: %s%s\n", text, static_cast<long long>(micros), what, detail);
    // Without the flush, lines written to a pipe or a file would sit in the buffer and not show up
    // as they happen.
    std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Committed means that the first data has arrived, finished that the load is complete.
    if (event == WEBKIT_LOAD_COMMITTED) stamp("page reçue", "");
    if (event == WEBKIT_LOAD_FINISHED) stamp("page chargée : ", webkit_web_view_get_uri(view));
}

// Under WebKitWebDriver (--automation) the driver's session takes the one
// view, as the app does: the WebDriver way of timing both runs the same.
bool automation = false;

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    stamp("session d'automatisation ouverte", "");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "varnel-startup-baseline");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         stamp("vue remise à l'automatisation", "");
                         return WEBKIT_WEB_VIEW(data);
                     }),
                     view);
}

void on_activate(GtkApplication* application, gpointer) {
    WebKitWebContext* context = webkit_web_context_new();
    if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    // Both properties can only be set at construction, hence g_object_new instead of a setter
    // afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    if (automation) g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
    // The view holds its own reference to the context.
    g_object_unref(context);
    // Connected before the load starts, so no stage is missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The swapped form passes the window as first argument, so closing the view destroys the
    // window, which ends the application.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    stamp("fenêtre créée", "");
    webkit_web_view_load_uri(view, "bench://page/index.html");
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    stamp("début", "");
    for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    // GApplication would reject --automation as an unknown option, so it is given the program name
    // alone.
    char* program_only[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, program_only);
    g_object_unref(application);
    return status;
}
