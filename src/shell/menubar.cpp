/*
 * Puts an icon in the desktop's tray over D-Bus and switches it between an idle and a recording
 * look. install() exports one object on the session bus, then asks for a bus name and watches for
 * the tray watcher; when both are there, the callbacks register the item. From then on hosts pull:
 * get_property answers from the single `installed` Item, and set_recording() changes that Item and
 * emits signals telling hosts what changed. The callbacks carry no user data and look at
 * `installed` instead, so they find nothing to do once uninstall() has emptied it.
 */
#include "shell/menubar.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include "util/logging.hpp"

namespace varnel::shell::menubar {

// Generated at build time from resources/icons/*.png.
namespace icons {
// A const at namespace scope is private to its file by default, so the generated definitions must
// be extern as well to link with these.
extern const std::span<const unsigned char> tray_idle_png;
extern const std::span<const unsigned char> tray_recording_png;
}  // namespace icons

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::menubar";

constexpr const char* object_path = "/StatusNotifierItem";
// Must equal the interface name in the XML below: properties and methods are exported under the
// XML's name, signals are emitted under this one.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// The watcher's bus name and, further down, its interface share one spelling but are separate
// arguments of the registration call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";

// Reaches hosts as a D-Bus string, which must be valid UTF-8; the accent makes the encoding of
// this source matter.
constexpr const char* title = "Varnel Médical";
constexpr const char* idle_tooltip = "Varnel Médical";
constexpr const char* recording_tooltip = "Varnel Médical · enregistrement en cours";

// Only what hosts read. `Menu` follows the Ayatana convention for "no menu".
constexpr const char* introspection_xml = R"(
<node>
  <interface name='org.kde.StatusNotifierItem'>
    <property name='Category' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Title' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='WindowId' type='i' access='read'/>
    <property name='IconName' type='s' access='read'/>
    <property name='IconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionIconName' type='s' access='read'/>
    <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
    <property name='ItemIsMenu' type='b' access='read'/>
    <property name='Menu' type='o' access='read'/>
    <method name='ContextMenu'>
      <arg name='x' type='i' direction='in'/>
      <arg name='y' type='i' direction='in'/>
    </method>
    <method name='Activate'>
      <arg name='x' type='i' direction='in'/>
      <arg name='y' type='i' direction='in'/>
    </method>
    <method name='SecondaryActivate'>
      <arg name='x' type='i' direction='in'/>
      <arg name='y' type='i' direction='in'/>
    </method>
    <method name='Scroll'>
      <arg name='delta' type='i' direction='in'/>
      <arg name='orientation' type='s' direction='in'/>
    </method>
    <signal name='NewIcon'/>
    <signal name='NewToolTip'/>
    <signal name='NewStatus'>
      <arg name='status' type='s'/>
    </signal>
  </interface>
</node>)";

// An icon in the form StatusNotifierItem carries it: `a(iiay)` holding one
// image as ARGB32 in network byte order (A, R, G, B per pixel, not
// premultiplied). Built once and shared by every property read.
struct Image {
    // One owned reference, not released by a destructor: a copied Image shares it without adding a
    // reference.
    GVariant* pixmaps = nullptr;
};

// Turns PNG bytes into an `a(iiay)` value. On success the caller owns one full (not floating)
// reference; on failure the loader and the error are freed on the way out.
Result<GVariant*> decode_pixmaps(std::span<const unsigned char> png) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader) return fail(error->message);
    // Closing marks the end of the data, so a truncated image may be reported only there. Either
    // call fills `error` when it returns false.
    if (!gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) ||
        !gdk_pixbuf_loader_close(loader, &error)) {
        return fail(error->message);
    }
    // Borrowed from the loader: no unref here, and the pixels are valid only until the loader is
    // freed on return. They are copied out before that.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) return fail("no image in the PNG data");
    // The loop below takes one byte per channel in the order R, G, B and perhaps A; another layout
    // would give wrong colours or wrong offsets.
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        return fail("not an 8-bit RGB image");
    }

    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);

    std::vector<guint8> argb;
    argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by stride, not by width * channels, because they may end in padding: 5
        // pixels of 3 channels use 15 bytes, yet the next row may start at 16. The cast widens
        // before multiplying, so the offset is not computed in int.
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
            // Alpha moves from last to first: R, G, B, A of 10, 20, 30, 128 becomes 128, 10, 20,
            // 30. An image without alpha gets 255, opaque. Writing single bytes keeps the order
            // the same on any processor.
            argb.push_back(alpha ? pixel[3] : guint8{255});
            argb.push_back(pixel[0]);
            argb.push_back(pixel[1]);
            argb.push_back(pixel[2]);
        }
    }

    // Copies the bytes, so `argb` may go away at return. The new value is floating and is taken
    // over by the builder through the `@ay` below.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
    // The builder's result is floating; sinking it makes it an ordinary owned reference, which the
    // first reader cannot consume.
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// The shipped PNGs always decode; if they ever did not, the build is broken
// and there is nothing sensible to run on.
Image decode_or_stop(std::span<const unsigned char> png, const char* what) {
    auto pixmaps = decode_pixmaps(png);
    if (!pixmaps) {
        logging::error(log_target, "{}: {}", what, pixmaps.error().outermost());
        std::abort();
    }
    return Image{*pixmaps};
}

// Decoded on first use, then kept for the life of the process.
const Image& idle_image() {
    // The static is initialised once and never moves, so Item::icon can keep its address. The
    // failure path aborts, so a returned Image always has pixmaps.
    static const Image image = decode_or_stop(icons::tray_idle_png, "decode idle icon");
    return image;
}
const Image& recording_image() {
    static const Image image = decode_or_stop(icons::tray_recording_png, "decode recording icon");
    return image;
}

// State behind the exported object. It has no destructor of its own: the bus, the cancellable and
// the three ids are given back by uninstall(), and resetting the optional alone would leak them.
struct Item {
    GDBusConnection* bus = nullptr;  // owned reference
    GCancellable* cancellable = nullptr;
    std::string bus_name;
    guint object_id = 0;
    guint name_id = 0;
    guint watcher_watch_id = 0;
    bool name_owned = false;
    bool watcher_present = false;

    // Points at one of the two static images, not owned. Set in install() before control returns
    // to the main loop, so property reads can follow it unchecked.
    const Image* icon = nullptr;
    // The macOS "template" flag has no StatusNotifierItem counterpart; here it
    // selects the status: a template (idle) icon is "Active", the coloured
    // recording icon asks for attention.
    bool template_icon = true;
    std::string tooltip;
};

// The single tray of the process. Main thread only, like the whole module.
std::optional<Item> installed;

// Used both for the Status property and for the NewStatus argument, so the two cannot disagree:
// after set_recording(true), template_icon is false and both say "NeedsAttention".
const char* status_of(const Item& item) {
    return item.template_icon ? "Active" : "NeedsAttention";
}

GVariant* tooltip_variant(const Item& item) {
    // No pixmaps of its own: hosts then show the item's icon in the tooltip.
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         item.tooltip.c_str(), "");
}

// Answers one property read. GDBus takes over the returned value, sinking it if floating, so new
// values are returned as they are and shared ones need an extra reference. A null return must come
// with `error` set.
GVariant* get_property(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                       const gchar* /*interface*/, const gchar* property, GError** error,
                       gpointer /*user_data*/) {
    if (!installed) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "tray not installed");
        return nullptr;
    }
    const Item& item = *installed;
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    // The temporary string supplies the terminating zero that the call needs; GVariant copies the
    // text before the temporary dies.
    if (name == "Id") return g_variant_new_string(std::string(tray_id).c_str());
    if (name == "Title") return g_variant_new_string(title);
    if (name == "Status") return g_variant_new_string(status_of(item));
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "AttentionIconName") return g_variant_new_string("");
    // The added reference is the one GDBus drops after replying. Without it, the first read would
    // use up the shared image's only reference.
    if (name == "IconPixmap") return g_variant_ref(item.icon->pixmaps);
    // The recording image whatever the current state, so a host reading this while idle may be
    // what triggers its decoding.
    if (name == "AttentionIconPixmap") return g_variant_ref(recording_image().pixmaps);
    if (name == "ToolTip") return tooltip_variant(item);
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path("/NO_DMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// Clicks, the context menu and scrolling do nothing; answering keeps the
// host from waiting for a timeout.
void handle_method_call(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* /*method*/,
                        GVariant* /*parameters*/, GDBusMethodInvocation* invocation,
                        gpointer /*user_data*/) {
    // A null value stands for an empty reply, which fits since no method in the XML declares an
    // output. The call also takes over the invocation, so it must be made exactly once.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable item_vtable = {handle_method_call, get_property, nullptr, {}};

GDBusInterfaceInfo* item_interface_info(GError** error) {
    // Parsed once and kept: GDBus holds on to it while the object is exported.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, error);
    // Borrowed from `node`, which is never freed; the XML declares a single interface, hence index
    // 0.
    return node ? node->interfaces[0] : nullptr;
}

// Broadcasts a signal from the item's object, with no single destination. A floating `parameters`
// is consumed; null is for signals without arguments. Success means the message was queued, not
// that a host received it.
Result<void> emit(const Item& item, const char* signal, GVariant* parameters) {
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_emit_signal(item.bus, nullptr, object_path, item_interface, signal,
                                       parameters, &error)) {
        return fail(error->message);
    }
    return {};
}

// The field changes before the signal goes out, as in the two setters below: a host reacts by
// reading the property again and must get the new value. If emitting fails, the new state stays.
Result<void> set_icon(Item& item, const Image& image) {
    item.icon = &image;
    return emit(item, "NewIcon", nullptr);
}

Result<void> set_icon_as_template(Item& item, bool on) {
    item.template_icon = on;
    return emit(item, "NewStatus", g_variant_new("(s)", status_of(item)));
}

Result<void> set_tooltip(Item& item, const char* text) {
    item.tooltip = text;
    return emit(item, "NewToolTip", nullptr);
}

// Takes nothing from the Item, because the reply can arrive after uninstall() has reset it.
void on_registered(GObject* source, GAsyncResult* result, gpointer /*user_data*/) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        logging::debug(log_target, "menubar: tray '{}' registered with the tray host", tray_id);
    } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        logging::warn(log_target, "menubar: tray host refused tray '{}': {}", tray_id,
                      error->message);
    }
}

// The watcher only accepts names that are already owned, so this waits for
// both our name and a watcher; it runs again whenever a watcher (re)appears.
void register_with_watcher(const Item& item) {
    // Whichever event comes second passes this test. Name first, watcher later: the first call
    // returns here, the second registers. A restarted watcher clears and sets its flag again, so
    // the item registers anew.
    if (!item.name_owned || !item.watcher_present) return;
    g_dbus_connection_call(item.bus, watcher_name, watcher_path, watcher_interface,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item.bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, item.cancellable, on_registered, nullptr);
}

void on_name_acquired(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer /*user_data*/) {
    if (!installed) return;
    installed->name_owned = true;
    register_with_watcher(*installed);
}

void on_name_lost(GDBusConnection* /*bus*/, const gchar* name, gpointer /*user_data*/) {
    // Also reached when the name was never obtained, for instance because another connection has
    // it: install() asks not to be queued for it.
    if (!installed) return;
    installed->name_owned = false;
    logging::warn(log_target, "menubar: bus name {} unavailable; tray hosts cannot reach tray '{}'",
                  name, tray_id);
}

void on_watcher_appeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* /*owner*/,
                         gpointer /*user_data*/) {
    if (!installed) return;
    installed->watcher_present = true;
    register_with_watcher(*installed);
}

void on_watcher_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer /*user_data*/) {
    // GDBus also reports this at the start when no watcher is running, so on a desktop without one
    // the warning is normal and the item keeps waiting.
    if (!installed) return;
    installed->watcher_present = false;
    logging::warn(log_target,
                  "menubar: no StatusNotifierWatcher on the session bus; tray '{}' waits for one",
                  tray_id);
}

}  // namespace

// Main thread only. A null `session_bus` means the process's shared session connection. Success
// means the object is exported; the name and the registration are settled later and their failures
// are only logged. Every error return comes before `installed` is filled, so a failed call can be
// repeated.
Result<void> install(GDBusConnection* session_bus) {
    if (installed) return fail(fmt::format("tray '{}' is already installed", tray_id));
    const Image& idle = idle_image();

    g_autoptr(GError) error = nullptr;
    GDBusInterfaceInfo* interface_info = item_interface_info(&error);
    if (!interface_info) {
        return fail(fmt::format("tray interface description: {}", error->message));
    }

    g_autoptr(GDBusConnection) bus = nullptr;
    if (session_bus) {
        // Takes a reference of its own, so that both branches leave `bus` owning one and the
        // caller keeps theirs.
        bus = G_DBUS_CONNECTION(g_object_ref(session_bus));
    } else {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) return fail(fmt::format("session bus unavailable: {}", error->message));
    }
    if (g_dbus_connection_is_closed(bus)) return fail("session bus connection is closed");

    // Exported before the name is requested, so a host that learns the name finds the object.
    // Reads are dispatched from the main loop, so none can run before `installed` is filled below.
    const guint object_id = g_dbus_connection_register_object(
        bus, object_path, interface_info, &item_vtable, nullptr, nullptr, &error);
    if (object_id == 0) {
        return fail(fmt::format("export {} on the session bus: {}", object_path, error->message));
    }

    Item& item = installed.emplace();
    // Moves the reference into the Item; otherwise the automatic cleanup would drop it at return.
    item.bus = static_cast<GDBusConnection*>(g_steal_pointer(&bus));
    item.cancellable = g_cancellable_new();
    item.object_id = object_id;
    // Unique to the process: with pid 4242 the name is org.kde.StatusNotifierItem-4242-1.
    item.bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
    item.icon = &idle;
    item.template_icon = true;
    item.tooltip = idle_tooltip;

    // Both report asynchronously through the main context; registration with
    // the watcher follows from their callbacks.
    item.name_id = g_bus_own_name_on_connection(item.bus, item.bus_name.c_str(),
                                                G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                on_name_acquired, on_name_lost, nullptr, nullptr);
    item.watcher_watch_id =
        g_bus_watch_name_on_connection(item.bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);

    logging::debug(log_target, "menubar: tray '{}' exported as {}", tray_id, item.bus_name);
    return {};
}

// Before install(), or after it failed, the request is logged and dropped, not remembered: a later
// install() starts idle. Each step runs even if the one before failed, so the icon, status and
// tooltip all hold the new state for the next read.
void set_recording(bool on) {
    if (!installed) {
        logging::warn(log_target, "menubar: tray '{}' introuvable", tray_id);
        return;
    }
    Item& item = *installed;
    const Image& image = on ? recording_image() : idle_image();
    const char* tooltip = on ? recording_tooltip : idle_tooltip;

    if (auto done = set_icon(item, image); !done) {
        logging::warn(log_target, "menubar: set_icon failed: {}", done.error().outermost());
    }
    // Inverted on purpose: the template look is the idle one, so recording on means template off.
    if (auto done = set_icon_as_template(item, !on); !done) {
        logging::warn(log_target, "menubar: set_icon_as_template failed: {}",
                      done.error().outermost());
    }
    if (auto done = set_tooltip(item, tooltip); !done) {
        logging::warn(log_target, "menubar: set_tooltip failed: {}", done.error().outermost());
    }
}

// Does nothing when no tray is installed. The decoded icons stay, so install() may be called
// again.
void uninstall() {
    if (!installed) return;
    Item& item = *installed;
    // GDBus calls none of our callbacks after these return.
    g_cancellable_cancel(item.cancellable);
    g_bus_unwatch_name(item.watcher_watch_id);
    g_bus_unown_name(item.name_id);
    // Needs the connection, so it comes before the bus reference is dropped; `installed` is reset
    // last because `item` refers into it.
    g_dbus_connection_unregister_object(item.bus, item.object_id);
    g_object_unref(item.cancellable);
    g_object_unref(item.bus);
    installed.reset();
}

}  // namespace varnel::shell::menubar
