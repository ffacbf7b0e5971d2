#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnel::platform {

// What the core may ask of the desktop shell. The shell implements it on top
// of GTK/WebKit; tests use a recording fake. Every call is safe from any
// thread: the shell hops to its main thread itself.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event with a JSON payload to the page. A failure is logged by
    // the shell and never reported to the caller.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // A system notification (for example when a deferred report is ready).
    virtual void notify(std::string_view title, std::string_view body) = 0;

    // Switches the tray icon between its idle and recording looks.
    virtual void set_tray_recording(bool on) = 0;

    // Folder of the resources shipped beside the program.
    [[nodiscard]] virtual std::filesystem::path resource_dir() const = 0;
};

}  // namespace varnel::platform
