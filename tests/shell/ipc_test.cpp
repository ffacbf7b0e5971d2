// The ipc scheme in a real WebKit view: only our own page in our own view
// reaches a command; everything else is refused before the dispatcher.
#include <atomic>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "platform/memory_secret_store.hpp"
#include "shell/gtk_app_handle.hpp"
#include "shell/schemes.hpp"
#include "shell/shell_commands.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"

namespace varnel::shell {
namespace {

// Runs the main loop until `done` or a time limit.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 15000) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done();
}

void wait_for_load(WebKitWebView* view) {
    bool finished = false;
    const gulong handler = g_signal_connect(
        view, "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
        }),
        &finished);
    ASSERT_TRUE(spin_until([&] { return finished; })) << "page did not load";
    g_signal_handler_disconnect(view, handler);
}

// Keeps a script's result as text (or its error) in the optional at `data`.
void store_result(JSCValue* value, GError* error, gpointer data) {
    auto* seen = static_cast<std::optional<std::string>*>(data);
    if (value == nullptr) {
        *seen = std::string("js-error: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return;
    }
    char* text = jsc_value_to_string(value);
    *seen = text;
    g_free(text);
    g_object_unref(value);
}

// Calls `probe` from the page and returns what the page saw: the HTTP
// status, or "network-error".
std::string fetch_probe_from(WebKitWebView* view) {
    std::optional<std::string> outcome;
    const char* body =
        "return fetch('ipc://localhost/probe', {method: 'POST', body: '{}'})"
        "  .then(r => String(r.status), () => 'network-error');";
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            store_result(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                               result, &error),
                         error, data);
        },
        &outcome);
    spin_until([&] { return outcome.has_value(); });
    return outcome.value_or("timeout");
}

struct IpcSchemeTest : ::testing::Test {
    test_support::TestDb db;
    std::unique_ptr<app::AppState> state =
        app::AppState::new_empty(std::move(db.connection), app::AudioKey{}, db.dir.path);
    test_support::FakeAppHandle shell;
    platform::MemorySecretStore secrets;
    std::atomic<int> probe_calls{0};
    std::unique_ptr<commands::Dispatcher> dispatcher;
    WebKitWebContext* context = nullptr;
    WebKitWebView* ours = nullptr;
    WebKitWebView* other = nullptr;
    GtkWidget* window = nullptr;

    void SetUp() override {
        std::vector<commands::Command> table;
        table.push_back(commands::bind<>("probe", commands::RunsOn::main, {},
                                         [this](commands::CommandContext&) -> commands::Reply {
                                             ++probe_calls;
                                             return nlohmann::ordered_json("pong");
                                         }));
        dispatcher = std::make_unique<commands::Dispatcher>(
            commands::CommandContext{*state, shell, secrets}, std::move(table));

        context = webkit_web_context_new();
        ours = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
        other = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
        register_asset_scheme(context);
        register_ipc_scheme(context, ours, dispatcher.get());
        window = gtk_offscreen_window_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(ours), TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(other), TRUE, TRUE, 0);
        gtk_widget_show_all(window);
    }

    void TearDown() override {
        gtk_widget_destroy(window);
        g_object_unref(ours);
        g_object_unref(other);
        g_object_unref(context);
    }
};

TEST_F(IpcSchemeTest, OurPageInOurViewReachesTheCommand) {
    webkit_web_view_load_uri(ours, "varnel://app/index.html");
    wait_for_load(ours);
    EXPECT_EQ(fetch_probe_from(ours), "200");
    EXPECT_EQ(probe_calls, 1);
}

TEST_F(IpcSchemeTest, AnotherOriginInOurViewIsRefused) {
    webkit_web_view_load_html(ours, "<html><body>ailleurs</body></html>", "http://elsewhere.localhost/");
    wait_for_load(ours);
    const auto seen = fetch_probe_from(ours);
    EXPECT_TRUE(seen == "403" || seen == "network-error") << seen;
    EXPECT_EQ(probe_calls, 0);
}

TEST_F(IpcSchemeTest, OurPageInAnotherViewIsRefused) {
    webkit_web_view_load_uri(other, "varnel://app/index.html");
    wait_for_load(other);
    const auto seen = fetch_probe_from(other);
    EXPECT_TRUE(seen == "403" || seen == "network-error") << seen;
    EXPECT_EQ(probe_calls, 0);
}

// A body past the limit is refused with its reason and never reaches the
// command; one just under it does.
TEST_F(IpcSchemeTest, OversizedRequestBodiesAreRefused) {
    webkit_web_view_load_uri(ours, "varnel://app/index.html");
    wait_for_load(ours);
    auto post = [&](std::size_t size) {
        std::optional<std::string> outcome;
        const std::string script =
            "return fetch('ipc://localhost/probe', {method: 'POST', body: 'x'.repeat(" + std::to_string(size) +
            ")}).then(r => r.text().then(t => r.status + ' ' + t), () => 'network-error');";
        webkit_web_view_call_async_javascript_function(
            ours, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                store_result(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error),
                    error, data);
            },
            &outcome);
        spin_until([&] { return outcome.has_value(); }, 60000);
        return outcome.value_or("timeout");
    };
    EXPECT_EQ(post((4u << 20) + 1), "413 \"requête trop volumineuse (plus de 4 Mio) : refusée\"");
    EXPECT_EQ(probe_calls, 0);
    // Not JSON, so the command refuses it, but it was read and dispatched.
    const auto under = post(4u << 20);
    EXPECT_NE(under.substr(0, 3), "413") << under.substr(0, 200);
}

// Runs a script in the page and returns its result as text.
std::string evaluate(WebKitWebView* view, const char* script) {
    std::optional<std::string> outcome;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            store_result(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error),
                         error, data);
        },
        &outcome);
    spin_until([&] { return outcome.has_value(); });
    return outcome.value_or("timeout");
}

// Events reach the page's bridge as data: a payload full of quotes and
// script-looking text arrives unchanged and runs nothing.
TEST_F(IpcSchemeTest, EventsReachThePageBridgeAsData) {
    webkit_web_view_load_uri(ours, "varnel://app/index.html");
    wait_for_load(ours);
    // The bridge is installed by the page's module script, which may still
    // be running when the load is reported (slow under sanitizers).
    ASSERT_TRUE(spin_until([&] { return evaluate(ours, "typeof window.__varnelEmit") == "function"; }))
        << "the page never installed its event bridge";
    ASSERT_EQ(evaluate(ours, "const bridge = window.__varnelEmit; window.__seen = [];"
                             "window.__varnelEmit = (e, p) => { window.__seen.push([e, p]); bridge(e, p); };"
                             "typeof bridge"),
              "function");

    GtkAppHandle handle(nullptr, "/nonexistent");
    handle.emit("cr:ready", "0b3c7a2e-6a55-4c8e-9d1f-2f4a1b6c8d90");  // no view yet: logged, dropped
    handle.attach_view(ours);
    const std::string tricky = "\"); window.__pwned = true; (\" </script> « é »";
    handle.emit("transcript:chunk", tricky);
    handle.emit("network:status", true);
    spin_until([&] { return evaluate(ours, "String(window.__seen.length)") == "2"; });

    EXPECT_EQ(evaluate(ours, "JSON.stringify(window.__seen)"),
              nlohmann::json::array({nlohmann::json::array({"transcript:chunk", tricky}),
                                     nlohmann::json::array({"network:status", true})})
                  .dump());
    EXPECT_EQ(evaluate(ours, "String(window.__pwned)"), "undefined");
}

// The page loads while start-up still opens the database: its commands wait
// and are answered once the dispatcher exists.
TEST_F(IpcSchemeTest, CommandsSentBeforeStartUpEndedWaitForIt) {
    WebKitWebContext* early_context = webkit_web_context_new();
    auto* early = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", early_context, nullptr)));
    register_asset_scheme(early_context);
    IpcEndpoint* endpoint = register_ipc_scheme(early_context, early, nullptr);
    GtkWidget* early_window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(early_window), GTK_WIDGET(early));
    gtk_widget_show_all(early_window);
    webkit_web_view_load_uri(early, "varnel://app/index.html");
    wait_for_load(early);

    std::optional<std::string> outcome;
    webkit_web_view_call_async_javascript_function(
        early, "return fetch('ipc://localhost/probe', {method: 'POST', body: '{}'}).then(r => r.text(), () => 'network-error');",
        -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            store_result(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error),
                         error, data);
        },
        &outcome);
    // Unanswered while there is no dispatcher…
    spin_until([&] { return outcome.has_value(); }, 1000);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(probe_calls, 0);
    // …and answered as soon as there is one.
    endpoint->set_dispatcher(dispatcher.get());
    spin_until([&] { return outcome.has_value(); });
    EXPECT_EQ(outcome.value_or("timeout"), "\"pong\"");
    EXPECT_EQ(probe_calls, 1);

    gtk_widget_destroy(early_window);
    g_object_unref(early);
    g_object_unref(early_context);
}

// A view of its own in a window of its own, destroyed while events are still
// on their way (queued from another thread, as the pump and the worker do):
// the event before the close reaches the page, every one after it is
// dropped, none reaches the finalized view (run under AddressSanitizer, any
// use of its memory shows here).
TEST(EventsAfterClose, AreDroppedNotSentToTheDestroyedView) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    // A page with the bridge of ours, which only records what it gets.
    webkit_web_view_load_html(view,
                              "<html><body>fenêtre<script>window.__seen = [];"
                              "window.__varnelEmit = (e, p) => window.__seen.push([e, p]);</script></body></html>",
                              "varnel://app/");
    wait_for_load(view);

    GtkAppHandle handle(nullptr, "/nonexistent");
    handle.attach_view(view);
    std::thread([&] { handle.emit("transcript:chunk", "avant fermeture"); }).join();
    ASSERT_TRUE(spin_until([&] { return evaluate(view, "String(window.__seen.length)") == "1"; }));
    EXPECT_EQ(evaluate(view, "JSON.stringify(window.__seen)"), R"([["transcript:chunk","avant fermeture"]])");
    EXPECT_EQ(handle.dropped_events(), 0u);

    gtk_widget_destroy(window);
    std::thread([&] {
        for (int i = 0; i < 5; ++i) handle.emit("transcript:chunk", "après fermeture");
    }).join();
    ASSERT_TRUE(spin_until([&] { return handle.dropped_events() == 5; }));
    // Later emissions, once the finalized view's memory may be reused.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    handle.emit("cr:ready", "toujours rien");
    ASSERT_TRUE(spin_until([&] { return handle.dropped_events() == 6; }));
}

TEST_F(IpcSchemeTest, ClipboardCommandWritesTheSystemClipboard) {
    for (auto& command : shell_commands(nullptr)) dispatcher->add(std::move(command));
    auto written = dispatcher->invoke("clipboard_write_text",
                                      R"({"text": "MOTIF\nToux sèche depuis 3 jours"})");
    ASSERT_TRUE(written) << written.error().full();
    char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "MOTIF\nToux sèche depuis 3 jours");
    g_free(text);

    EXPECT_EQ(dispatcher->invoke("app_version", "").value(), "0.1.6");
}

}  // namespace
}  // namespace varnel::shell

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
