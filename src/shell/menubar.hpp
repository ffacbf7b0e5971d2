#pragma once

#include <string_view>

#include <gio/gio.h>

#include "util/error.hpp"

// The tray indicator that tells whether a consultation is being recorded.
//
// On Linux it is a StatusNotifierItem (the freedesktop/KDE tray protocol):
// the object `/StatusNotifierItem` implementing `org.kde.StatusNotifierItem`,
// under the name `org.kde.StatusNotifierItem-<pid>-1`, announced to
// `org.kde.StatusNotifierWatcher` whenever one is on the bus (also one that
// appears or restarts later). It has no menu and ignores clicks.
//
// Looks:
//   idle       slate microphone, tooltip "Varnel Médical", status "Active"
//   recording  green microphone with a red dot, tooltip
//              "Varnel Médical · enregistrement en cours", status "NeedsAttention"
// "NeedsAttention" makes hosts keep the item in view instead of folding it
// into an overflow area, which is what a recording indicator needs; the
// attention pixmap is the recording image, so such hosts show the same look.
//
// Threading: every function here must be called on the GLib main thread (the
// thread that runs the default main context). D-Bus requests for the item are
// served from that context, so it must keep running for the tray to answer.
namespace varnel::shell::menubar {

inline constexpr std::string_view tray_id = "varnel-tray";

// Exports the item in its idle look on `session_bus`, or on the shared
// session bus connection when null. Fails when there is no usable bus or the
// object cannot be exported (also when the tray is already installed). A
// missing tray host is not a failure: it is logged and the item waits.
[[nodiscard]] Result<void> install(GDBusConnection* session_bus);

// Switches between the recording look (`on`) and the idle look. Never fails:
// a missing tray and each failed update are logged, and the remaining
// updates still run.
void set_recording(bool on);

// Takes the item off the bus and forgets it, for an orderly shutdown and for
// tests. Does nothing when the tray is not installed.
void uninstall();

}  // namespace varnel::shell::menubar
