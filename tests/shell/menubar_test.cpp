/*
 * Checks the tray from outside, as a tray host would: the tray lives in the test process, but its
 * properties, signals and clicks travel through a session bus over a second connection. Waiting is
 * done by iterating the default main context, since the tray answers from it and a blocked thread
 * would stall both sides. Icons are decoded from the reply and judged by exact pixel colours, and
 * log lines are read back from a redirected standard output. The bus name depends only on the
 * process id, so a test can start only once the previous tray has released it.
 */
#include "shell/menubar.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "util/logging.hpp"

namespace varnel::shell::menubar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The expected path, names and texts are written out here instead of being taken from the tray, so
// changing one there makes these tests fail.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

constexpr const char* idle_tooltip = "Varnel Médical";
constexpr const char* recording_tooltip = "Varnel Médical · enregistrement en cours";

using Argb = std::array<std::uint8_t, 4>;
// The bytes are alpha, red, green, blue, the order in which `Pixmap::at` returns them. The idle
// colour is slightly transparent (alpha 230), the other two are opaque, and comparisons cover all
// four bytes.
constexpr Argb idle_colour = {230, 28, 34, 51};
constexpr Argb microphone_green = {255, 61, 86, 72};
constexpr Argb dot_red = {255, 215, 70, 60};

// Lets a `unique_ptr` own exactly one reference to a GVariant. Only pointers whose reference
// belongs to the caller may be wrapped; strings borrowed with `&s` die with the wrapper.
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The tray runs in this process, so the test's own pid gives its name: pid 4242 yields
// "org.kde.StatusNotifierItem-4242-1". The suffix is constant, so successive tests meet the same
// name.
std::string item_name() {
    return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
}

// Iterates the default main context, where the tray answers its D-Bus
// requests, until `done` holds or `limit` has passed.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // Wakes the loop regularly so conditions that no source signals (such as
    // log text) are checked again.
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checked before any iteration, so a condition that already holds returns without dispatching
    // anything, even with a zero limit.
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        // This call blocks until some source is ready. The tick above bounds that wait to about 10
        // ms; without it a silent bus would keep the deadline from being looked at again.
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    // The tick's callback always asks to continue, so it would stay in the main context for the
    // following tests if it were not removed here.
    g_source_remove(tick);
    return reached;
}

// The condition never holds, so the whole span is spent dispatching. That makes it suitable for
// showing that something does not happen.
void run_for(std::chrono::milliseconds span) {
    (void)run_until([] { return false; }, span);
}

// A method call that keeps the main context running while it waits: the
// tray lives in this process, so a blocking call would never be answered.
struct CallResult {
    // Null when the call failed; `error` then holds the message. A method without results still
    // gives a non-null reply, an empty tuple.
    Variant reply;
    std::string error;
};

// Starts the call asynchronously and iterates the main context until its callback has run. Other
// sources are dispatched meanwhile, so signals may be recorded and fake watcher methods may run
// before this returns. A floating `parameters` is consumed by the call.
CallResult call(GDBusConnection* bus, const char* destination, const char* path,
                const char* interface, const char* method, GVariant* parameters) {
    // Lives on this stack frame while the callback holds its address. The loop below leaves only
    // once `done` is set, so the callback cannot fire after the frame is gone.
    struct Pending {
        bool done = false;
        CallResult result;
    } pending;
    // No reply type is given, so a reply of any shape is accepted and the caller must unpack it
    // with the right format. The 5000 is a timeout in milliseconds, after which the callback runs
    // with an error.
    g_dbus_connection_call(
        bus, destination, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* async_result, gpointer data) {
            auto* state = static_cast<Pending*>(data);
            GError* error = nullptr;
            state->result.reply.reset(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async_result, &error));
            if (error) {
                state->result.error = error->message;
                g_error_free(error);
            }
            state->done = true;
        },
        &pending);
    // The call's own timeout bounds this loop.
    while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    // The explicit move is needed: a member of a local is not moved implicitly on return, and
    // `Variant` cannot be copied.
    return std::move(pending.result);
}

// `owned` keeps its initial FALSE when the call fails, so an error reads the same as a name
// without an owner.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
    const auto result =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (result.reply) g_variant_get(result.reply.get(), "(b)", &owned);
    return owned;
}

// Returns the unique connection name, of the form ":1.42", behind a well-known name, or an empty
// string if there is none. The text is borrowed from the reply and copied into the returned string
// before the reply is released.
std::string name_owner(GDBusConnection* bus, const std::string& name) {
    const auto result =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetNameOwner", g_variant_new("(s)", name.c_str()));
    if (!result.reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(result.reply.get(), "(&s)", &owner);
    return owner;
}

// Polls until ownership equals `owned`, so it serves both to await a name and to await its
// release. The name is queried at least once, and the pause between queries keeps the main context
// running so that the tray can make progress.
bool wait_for_owner(GDBusConnection* bus, const std::string& name, bool owned) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (name_has_owner(bus, name) != owned) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        run_for(20ms);
    }
    return true;
}

// Opens a new connection instead of using the one GLib shares within the process. It has its own
// unique name, and closing it leaves other connections open. The caller owns the reference; on
// failure the result is null and the test is marked failed.
GDBusConnection* open_private_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (address) {
        // The message bus flag makes GLib perform the initial Hello exchange, without which the
        // bus gives the connection no unique name and routes none of its calls.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    g_free(address);
    if (error) {
        ADD_FAILURE() << "private session bus connection: " << error->message;
        g_error_free(error);
    }
    return bus;
}

// `g_dbus_connection_close_sync` can return a moment before the connection
// counts itself closed; until then sends still succeed.
void close_bus(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    EXPECT_TRUE(run_until([&] { return g_dbus_connection_is_closed(bus) != FALSE; }));
}

// Log lines go to standard output; this points it at a file that can be read
// while it is still being written, and puts it back afterwards.
class LogCapture {
public:
    LogCapture() {
        // Flushes first, so that text buffered before the capture goes to the real output and not
        // into the file.
        std::fflush(stdout);
        file = std::tmpfile();
        saved = dup(STDOUT_FILENO);
        dup2(fileno(file), STDOUT_FILENO);
    }
    ~LogCapture() {
        // Read while standard output still points at the file: `text` flushes, and after the
        // `dup2` below the last buffered lines would land on the real output instead.
        const std::string captured = text();
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::fclose(file);
        // Standard error is not redirected, so the log of a failed test stays visible; a passing
        // test prints nothing.
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "log:\n%s", captured.c_str());
    }
    // The object owns the file and the saved descriptor, so a copy would restore and close them
    // twice.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::string text() const {
        std::fflush(stdout);
        std::string content;
        std::array<char, 4096> buffer{};
        off_t offset = 0;
        for (;;) {
            // `pread` leaves the file position alone. Standard output shares that position through
            // `dup2`, so an ordinary read with a seek would move the place where the next log line
            // is written.
            const ssize_t count = pread(fileno(file), buffer.data(), buffer.size(), offset);
            if (count <= 0) break;
            content.append(buffer.data(), static_cast<std::size_t>(count));
            offset += count;
        }
        return content;
    }

private:
    std::FILE* file = nullptr;
    int saved = -1;
};

// Stands in for the tray host's StatusNotifierWatcher and records who
// registers what.
class FakeWatcher {
public:
    // Both sides of a registration: the name the item passed as argument, and the unique name of
    // the connection that sent it, as reported by the bus.
    struct Registration {
        std::string service;
        std::string sender;
    };

    // Exports the object first and requests the name second, so a tray that reacts to the name
    // appearing finds the method already there. `bus` is borrowed and must outlive the watcher.
    explicit FakeWatcher(GDBusConnection* bus) : bus(bus) {
        static const char* xml = R"(
<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'>
      <arg name='service' type='s' direction='in'/>
    </method>
  </interface>
</node>)";
        // Parsed once and shared by all watchers of the process; it is never freed.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                static_cast<FakeWatcher*>(data)->registrations.push_back({service, sender});
                // Answers with an empty tuple. Without a reply the registering side would wait
                // until its own timeout.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        object_id = g_dbus_connection_register_object(
            bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        EXPECT_NE(object_id, 0u);
        // Flag 4: do not queue.
        const auto reply =
            call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", watcher_name, 4u));
        guint32 outcome = 0;
        if (reply.reply) g_variant_get(reply.reply.get(), "(u)", &outcome);
        // 1 is the D-Bus answer for "now the primary owner". With queueing turned off, a name
        // already held by another connection gives a different value and fails here.
        EXPECT_EQ(outcome, 1u) << "watcher name not acquired: " << reply.error;
    }
    // Gives up the name before the object. Releasing it iterates the main context, so a
    // registration already under way can still be dispatched to this object and be answered.
    ~FakeWatcher() {
        (void)call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "ReleaseName", g_variant_new("(s)", watcher_name));
        g_dbus_connection_unregister_object(bus, object_id);
    }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    std::vector<Registration> registrations;

private:
    GDBusConnection* bus;
    guint object_id = 0;
};

// The single image of an `a(iiay)` pixmap list.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;

    // Rows are stored one after another with 4 bytes per pixel. At width 32, pixel (5, 2) starts
    // at (2 * 32 + 5) * 4 = 276. Nothing checks the range, so callers keep x and y inside the
    // image.
    [[nodiscard]] Argb at(int x, int y) const {
        const auto i = static_cast<std::size_t>((y * width + x) * 4);
        return {argb[i], argb[i + 1], argb[i + 2], argb[i + 3]};
    }
};

// Copies the bytes out, so the pixmap outlives the variant. An empty list fails the expectation
// and returns a 0 by 0 image, over which the counting loops do nothing.
Pixmap single_pixmap(GVariant* pixmaps) {
    Pixmap pixmap;
    EXPECT_EQ(g_variant_n_children(pixmaps), 1u);
    if (g_variant_n_children(pixmaps) == 0) return pixmap;
    Variant entry(g_variant_get_child_value(pixmaps, 0));
    Variant bytes(g_variant_get_child_value(entry.get(), 2));
    g_variant_get_child(entry.get(), 0, "i", &pixmap.width);
    g_variant_get_child(entry.get(), 1, "i", &pixmap.height);
    gsize size = 0;
    const auto* data =
        static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
    pixmap.argb.assign(data, data + size);
    // The byte count must match the announced size: 32 by 32 pixels need 4096 bytes. `Pixmap::at`
    // relies on this.
    EXPECT_EQ(size, static_cast<gsize>(pixmap.width * pixmap.height * 4));
    return pixmap;
}

struct Census {
    int idle = 0;
    int green = 0;
    int red = 0;
    int other = 0;  // visible pixels of any other colour
    // Starts true and is only ever cleared, so an image without any red also leaves it true;
    // callers must check `red` as well.
    bool red_only_top_right = true;
};

Census count_colours(const Pixmap& pixmap) {
    Census census;
    for (int y = 0; y < pixmap.height; ++y) {
        for (int x = 0; x < pixmap.width; ++x) {
            const Argb pixel = pixmap.at(x, y);
            // Fully transparent pixels are background whatever their colour bytes say. Any other
            // pixel must match one of the three colours exactly, so a blended edge pixel counts as
            // `other`.
            if (pixel[0] == 0) continue;
            if (pixel == idle_colour) {
                ++census.idle;
            } else if (pixel == microphone_green) {
                ++census.green;
            } else if (pixel == dot_red) {
                ++census.red;
                // In a 32 by 32 image a red pixel is in place when x is at least 16 and y at most
                // 15.
                if (x < pixmap.width / 2 || y >= pixmap.height / 2)
                    census.red_only_top_right = false;
            } else {
                ++census.other;
            }
        }
    }
    return census;
}

// A glyph, not a speck: a microphone covers a good part of the icon.
constexpr int min_glyph_pixels = 100;

void expect_idle_image(const Pixmap& pixmap) {
    EXPECT_EQ(pixmap.width, 32);
    EXPECT_EQ(pixmap.height, 32);
    const Census census = count_colours(pixmap);
    EXPECT_GE(census.idle, min_glyph_pixels);
    EXPECT_EQ(census.green + census.red + census.other, 0);
}

// Same microphone as `idle`, recoloured, plus the red dot.
void expect_recording_image(const Pixmap& pixmap, const Pixmap& idle) {
    ASSERT_EQ(pixmap.width, 32);
    ASSERT_EQ(pixmap.height, 32);
    const Census census = count_colours(pixmap);
    EXPECT_EQ(census.idle + census.other, 0);
    EXPECT_GT(census.red, 0);
    EXPECT_TRUE(census.red_only_top_right);
    EXPECT_GE(census.green, min_glyph_pixels);
    // The comparison below reads both images at the same coordinates, so a different size would
    // index outside `idle`. `ASSERT` in a helper ends only the helper, not the calling test.
    if (idle.width != pixmap.width || idle.height != pixmap.height) return;
    int shape_mismatches = 0;
    for (int y = 0; y < pixmap.height; ++y) {
        for (int x = 0; x < pixmap.width; ++x) {
            // The dot may cover microphone or background, so its pixels say nothing about the
            // shape and are left out.
            if (pixmap.at(x, y) == dot_red) continue;
            // Everywhere else, visible in the idle image must mean green in this one, and
            // transparent must mean not green. A microphone shifted by one pixel is therefore
            // counted along its edges.
            if ((idle.at(x, y)[0] != 0) != (pixmap.at(x, y) == microphone_green)) {
                ++shape_mismatches;
            }
        }
    }
    EXPECT_EQ(shape_mismatches, 0);
}

// Gives each test a separate client connection that records the item's signals, and a bus on which
// neither the item's nor the watcher's name is taken.
class TrayOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logging::install(std::nullopt));
        client = open_private_bus();
        ASSERT_NE(client, nullptr);
        // No sender is given, so signals from whichever connection exports the item path are
        // recorded, including one a test installs on a connection of its own.
        signal_id = g_dbus_connection_signal_subscribe(
            client, nullptr, item_interface, nullptr, item_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
               GVariant* parameters, gpointer data) {
                std::string entry = member;
                // A signal with one argument is stored as "NewStatus Active", one without as its
                // bare name, such as "NewIcon". The argument is read as a string.
                if (g_variant_n_children(parameters) == 1) {
                    const gchar* argument = nullptr;
                    g_variant_get(parameters, "(&s)", &argument);
                    entry += std::string(" ") + argument;
                }
                static_cast<TrayOnTheBus*>(data)->signals.push_back(entry);
            },
            this, nullptr);
        // What an earlier test left behind must be gone first.
        ASSERT_TRUE(wait_for_owner(client, item_name(), false));
        // A watcher still on the bus would spoil the test that expects none, and would keep a new
        // `FakeWatcher` from getting the name.
        ASSERT_TRUE(wait_for_owner(client, watcher_name, false));
    }

    void TearDown() override {
        // Also runs after tests that installed nothing or have already uninstalled, so `uninstall`
        // has to accept an absent tray. It comes before the null check because this runs even when
        // `SetUp` stopped early.
        uninstall();
        if (!client) return;
        // The subscription holds a pointer to this fixture, so it must end before the fixture
        // does.
        g_dbus_connection_signal_unsubscribe(client, signal_id);
        g_dbus_connection_close_sync(client, nullptr, nullptr);
        g_object_unref(client);
    }

    // `GetAll` on the item, read through the bus like a tray host does.
    Variant properties() {
        auto result =
            call(client, item_name().c_str(), item_path, "org.freedesktop.DBus.Properties",
                 "GetAll", g_variant_new("(s)", item_interface));
        EXPECT_TRUE(result.reply) << result.error;
        // An empty dictionary stands for a failed read, so the lookups that follow report missing
        // values instead of dereferencing null.
        if (!result.reply) return Variant(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        return Variant(g_variant_get_child_value(result.reply.get(), 0));
    }

    // Returns a marker instead of failing, so the mismatch shows in the caller's comparison:
    // "<missing>" for an absent property, "<b>" for a boolean. Object paths are accepted too,
    // because `Menu` may be one.
    static std::string string_property(GVariant* all, const char* name) {
        Variant value(g_variant_lookup_value(all, name, nullptr));
        if (!value) return "<missing>";
        if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
            !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
            return "<" + std::string(g_variant_get_type_string(value.get())) + ">";
        }
        return g_variant_get_string(value.get(), nullptr);
    }

    static Pixmap pixmap_property(GVariant* all, const char* name) {
        Variant value(g_variant_lookup_value(all, name, G_VARIANT_TYPE("a(iiay)")));
        EXPECT_TRUE(value) << name;
        if (!value) return {};
        return single_pixmap(value.get());
    }

    // Tooltip fields other than the pixmaps: icon name, title, description.
    static std::array<std::string, 3> tooltip_texts(GVariant* all) {
        Variant value(g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)")));
        EXPECT_TRUE(value);
        if (!value) return {};
        const gchar* icon = nullptr;
        const gchar* tooltip_title = nullptr;
        const gchar* description = nullptr;
        // The null skips the pixmap list, which `@` would otherwise hand over as a new reference.
        // The three strings are borrowed from `value` and copied into the returned array.
        g_variant_get(value.get(), "(&s@a(iiay)&s&s)", &icon, nullptr, &tooltip_title,
                      &description);
        return {icon, tooltip_title, description};
    }

    // Compares whole entries, so a signal with an argument is found only together with that
    // argument.
    bool seen(const std::string& entry) const {
        return std::find(signals.begin(), signals.end(), entry) != signals.end();
    }

    GDBusConnection* client = nullptr;
    guint signal_id = 0;
    std::vector<std::string> signals;
};

TEST_F(TrayOnTheBus, RegistersWithTheWatcherAndSwitchesBetweenLooks) {
    FakeWatcher watcher(client);
    LogCapture log;
    ASSERT_TRUE(install(nullptr));

    ASSERT_TRUE(run_until([&] { return !watcher.registrations.empty(); }));
    EXPECT_EQ(watcher.registrations.front().service, item_name());
    // The sender must be the connection that owns the item's name, which shows that the tray
    // registered itself over the connection it is exported on.
    EXPECT_EQ(watcher.registrations.front().sender, name_owner(client, item_name()));

    const Variant initial = properties();
    EXPECT_EQ(string_property(initial.get(), "Id"), "varnel-tray");
    EXPECT_EQ(string_property(initial.get(), "Category"), "ApplicationStatus");
    EXPECT_EQ(string_property(initial.get(), "Title"), "Varnel Médical");
    EXPECT_EQ(string_property(initial.get(), "Status"), "Active");
    EXPECT_EQ(string_property(initial.get(), "Menu"), "/NO_DMENU");
    Variant is_menu(g_variant_lookup_value(initial.get(), "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN));
    ASSERT_TRUE(is_menu);
    EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
    EXPECT_EQ(tooltip_texts(initial.get()), (std::array<std::string, 3>{"", idle_tooltip, ""}));

    const Pixmap idle = pixmap_property(initial.get(), "IconPixmap");
    expect_idle_image(idle);
    // The attention image is expected to be the recording look even while the tray is idle.
    expect_recording_image(pixmap_property(initial.get(), "AttentionIconPixmap"), idle);

    // The one tray stays the one tray.
    EXPECT_FALSE(install(nullptr));

    struct Step {
        bool on;
        const char* status;
        const char* tooltip;
    };
    // Ends on recording, not idle, so the status check after the clicks compares with a state that
    // differs from the initial one.
    for (const Step& step :
         {Step{true, "NeedsAttention", recording_tooltip}, Step{false, "Active", idle_tooltip},
          Step{true, "NeedsAttention", recording_tooltip}}) {
        SCOPED_TRACE(step.on ? "recording" : "idle");
        // Forgets the previous step's signals; the `NewIcon` and `NewToolTip` left from it would
        // otherwise satisfy the wait at once.
        signals.clear();
        set_recording(step.on);
        EXPECT_TRUE(run_until([&] {
            return seen("NewIcon") && seen("NewToolTip") &&
                   seen(std::string("NewStatus ") + step.status);
        })) << ::testing::PrintToString(signals);

        const Variant now = properties();
        EXPECT_EQ(string_property(now.get(), "Status"), step.status);
        EXPECT_EQ(tooltip_texts(now.get()), (std::array<std::string, 3>{"", step.tooltip, ""}));
        const Pixmap icon = pixmap_property(now.get(), "IconPixmap");
        if (step.on) {
            expect_recording_image(icon, idle);
        } else {
            expect_idle_image(icon);
            // Going back must restore the first image byte for byte, not merely one with the right
            // colours.
            EXPECT_EQ(icon.argb, idle.argb);
        }
    }

    // Clicks are answered and change nothing.
    for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
        const auto clicked = call(client, item_name().c_str(), item_path, item_interface, method,
                                  g_variant_new("(ii)", 10, 10));
        EXPECT_TRUE(clicked.reply) << method << ": " << clicked.error;
    }
    EXPECT_EQ(string_property(properties().get(), "Status"), "NeedsAttention");

    EXPECT_THAT(log.text(), Not(HasSubstr("failed")));
    EXPECT_THAT(log.text(), Not(HasSubstr("no StatusNotifierWatcher")));
}

TEST_F(TrayOnTheBus, WithoutWatcherWarnsThenRegistersWithOneThatAppears) {
    LogCapture log;
    ASSERT_TRUE(install(nullptr));
    EXPECT_TRUE(run_until([&] {
        return log.text().find("menubar: no StatusNotifierWatcher on the session bus") !=
               std::string::npos;
    }));

    // Exported all the same.
    ASSERT_TRUE(wait_for_owner(client, item_name(), true));
    EXPECT_EQ(string_property(properties().get(), "Id"), "varnel-tray");

    // The watcher takes its name only after the tray was installed, so a registration can arrive
    // only if the tray notices the name appearing.
    FakeWatcher watcher(client);
    ASSERT_TRUE(run_until([&] { return !watcher.registrations.empty(); }));
    EXPECT_EQ(watcher.registrations.front().service, item_name());
}

TEST_F(TrayOnTheBus, WithoutTraySetRecordingOnlyLogs) {
    {
        // The inner scope ends this capture before the next one starts, so the same message has to
        // be logged again to satisfy the second check.
        LogCapture log;
        set_recording(true);
        EXPECT_THAT(log.text(), HasSubstr("menubar: tray 'varnel-tray' introuvable"));
    }

    // A closed connection is no place for a tray either.
    GDBusConnection* closed = open_private_bus();
    ASSERT_NE(closed, nullptr);
    close_bus(closed);
    const auto refused = install(closed);
    g_object_unref(closed);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().outermost(), HasSubstr("closed"));

    LogCapture log;
    // The refused install must leave no half-made tray behind, so this gives the same message as
    // before any install.
    set_recording(false);
    EXPECT_THAT(log.text(), HasSubstr("menubar: tray 'varnel-tray' introuvable"));
    // Leaves time for a stray signal to arrive; checking at once could pass merely because nothing
    // had been dispatched yet.
    run_for(100ms);
    EXPECT_TRUE(signals.empty()) << ::testing::PrintToString(signals);
    EXPECT_FALSE(name_has_owner(client, item_name()));
}

TEST_F(TrayOnTheBus, EachFailedUpdateIsLoggedAndTheOthersStillRun) {
    GDBusConnection* own = open_private_bus();
    ASSERT_NE(own, nullptr);
    // The tray gets a connection of its own, so closing it does not cut off the fixture's
    // `client`.
    ASSERT_TRUE(install(own));
    // The bus goes away under the tray (a session ending, a crashed daemon).
    close_bus(own);

    LogCapture log;
    set_recording(true);
    // Taken without iterating the main context, so the failures must have been logged by the time
    // `set_recording` returned.
    const std::string text = log.text();
    const auto icon = text.find("menubar: set_icon failed: ");
    const auto look = text.find("menubar: set_icon_as_template failed: ");
    const auto tooltip = text.find("menubar: set_tooltip failed: ");
    EXPECT_NE(icon, std::string::npos) << text;
    EXPECT_NE(look, std::string::npos) << text;
    EXPECT_NE(tooltip, std::string::npos) << text;
    // Each position is that of the first match, so these two comparisons fix the order of the
    // updates: icon, then template look, then tooltip.
    EXPECT_LT(icon, look);
    EXPECT_LT(look, tooltip);

    // Removes the tray while this test still holds its reference to `own`, instead of leaving that
    // to `TearDown`.
    uninstall();
    g_object_unref(own);
}

// Run in a separate process whose bus address leads nowhere.
TEST(NoSessionBus, InstallFailsAndTheTrayStaysAbsent) {
    // Stands outside the fixture, whose `SetUp` needs a working bus. Without the variable, an
    // ordinary run skips it before touching the tray.
    if (!std::getenv("VARNEL_TEST_NO_SESSION_BUS")) GTEST_SKIP() << "needs an unreachable bus";
    ASSERT_TRUE(logging::install(std::nullopt));

    const auto installed = install(nullptr);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().outermost(), HasSubstr("session bus unavailable"));

    LogCapture log;
    set_recording(true);
    EXPECT_THAT(log.text(), HasSubstr("menubar: tray 'varnel-tray' introuvable"));
}

}  // namespace
}  // namespace varnel::shell::menubar
