#pragma once

#include <atomic>
#include <cstddef>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app_handle.hpp"

namespace varnel::shell {

// The core's view of the shell. Callable from any thread: every call is
// carried to the GTK main thread before it touches GTK or WebKit.
class GtkAppHandle final : public platform::AppHandle {
public:
    GtkAppHandle(GtkApplication* application, std::filesystem::path resources)
        : application(application), resources(std::move(resources)) {}

    GtkAppHandle(const GtkAppHandle&) = delete;
    GtkAppHandle& operator=(const GtkAppHandle&) = delete;
    ~GtkAppHandle() override;

    // The view events go to; set once the window exists. Held weakly: once
    // the view is destroyed, later events are dropped.
    void attach_view(WebKitWebView* web_view);

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void notify(std::string_view title, std::string_view body) override;
    void set_tray_recording(bool on) override;
    [[nodiscard]] std::filesystem::path resource_dir() const override { return resources; }

    // Events dropped because no window was there to receive them (before the
    // window exists, after it closed).
    [[nodiscard]] std::size_t dropped_events() const { return dropped; }

private:
    GtkApplication* application;
    // Cleared by GObject when the view is finalized (weak pointer).
    WebKitWebView* view = nullptr;
    std::filesystem::path resources;
    std::atomic<std::size_t> dropped{0};
};

}  // namespace varnel::shell
