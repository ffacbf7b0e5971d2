#include "shell/gtk_app_handle.hpp"

#include <functional>
#include <memory>

#include "util/logging.hpp"
#include "shell/menubar.hpp"
#include "shell/web_security.hpp"

namespace varnel::shell {
namespace {

constexpr std::string_view log_target = "varnel_medical_lib::shell::events";

// Runs `work` on the main thread (at once when already there).
void on_main_thread(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
            (*owned)();
            return G_SOURCE_REMOVE;
        },
        task);
}

}  // namespace

GtkAppHandle::~GtkAppHandle() { attach_view(nullptr); }

void GtkAppHandle::attach_view(WebKitWebView* web_view) {
    if (view != nullptr) {
        g_signal_handlers_disconnect_by_data(view, this);
        g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    view = web_view;
    if (view == nullptr) return;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    // A destroyed view may live on a little (pending scripts hold it), but
    // must not receive anything more.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<GtkAppHandle*>(data)->attach_view(nullptr);
                     }),
                     this);
}

void GtkAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Both the name and the payload go in as JSON literals: nothing from the
    // payload can become code.
    const auto replace = nlohmann::json::error_handler_t::replace;
    std::string script = std::string(event_bridge_function) + "(" +
                         nlohmann::json(event).dump(-1, ' ', false, replace) + ", " +
                         payload.dump(-1, ' ', false, replace) + ");";
    on_main_thread([this, script = std::move(script), name = std::string(event)] {
        if (view == nullptr) {
            ++dropped;
            logging::debug(log_target, "event {} dropped: no window", name);
            return;
        }
        auto* event_name = new std::string(name);
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::string> owned_name(static_cast<std::string*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    logging::warn(log_target, "emit {} failed: {}", *owned_name,
                                  error ? error->message : "?");
                    g_clear_error(&error);
                    return;
                }
                g_object_unref(value);
            },
            event_name);
    });
}

void GtkAppHandle::notify(std::string_view title, std::string_view body) {
    on_main_thread([this, title = std::string(title), body = std::string(body)] {
        // GLib's notification backends name the sender by the application's
        // id and fail on a null one: without an id the notice is only logged.
        if (g_application_get_application_id(G_APPLICATION(application)) == nullptr) {
            logging::warn(log_target,
                          "notification non envoyée (application sans identifiant) : {}", title);
            return;
        }
        GNotification* notification = g_notification_new(title.c_str());
        g_notification_set_body(notification, body.c_str());
        g_application_send_notification(G_APPLICATION(application), nullptr, notification);
        g_object_unref(notification);
    });
}

void GtkAppHandle::set_tray_recording(bool on) {
    on_main_thread([on] { menubar::set_recording(on); });
}

}  // namespace varnel::shell
