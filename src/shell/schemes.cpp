/*
 * Answers the web view's two custom schemes: varnel serves the compiled-in front end from
 * GResource, and ipc carries the page's commands to the dispatcher. A command passes through
 * serve, which checks view, origin and method, then dispatch, which reads the body and hands it
 * over; the reply comes back through send_reply on the main thread, and both schemes end in
 * finish. Requests that arrive before a dispatcher is set stay in waiting until set_dispatcher
 * sends them on or the destructor turns them away. A request kept past its handler holds its own
 * reference, released once it is answered.
 */
#include "shell/schemes.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsoup/soup.h>

#include "shell/web_security.hpp"
#include "util/logging.hpp"
#include "util/wipe.hpp"

// Generated from the built front end (see shell.cmake). Registered by hand:
// a static library would drop a constructor-only object file.
extern "C" void varnel_ui_register_resource(void);

namespace varnel::shell {
namespace {

constexpr std::string_view log_target = "varnel_medical_lib::shell::schemes";
// Prefix of the asset paths inside the resource bundle; the request path is appended as is, with
// its leading slash.
constexpr const char* resource_root = "/fr/varnel/medical/ui";

void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            const std::string& content_type, std::string body, bool app_headers) {
    const auto size = static_cast<gssize>(body.size());
    // g_bytes_new copies the body, so the stream does not depend on the string, which dies with
    // this call.
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);

    // Setting the headers replaces the content type, so it is one of them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (app_headers) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(content_security_policy).c_str());
    } else {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                    std::string(app_origin).c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
    }
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // The test is on the text alone: /a..b.js is refused just as /../x is.
    if (!is_app_uri(uri) || path.find("..") != std::string::npos) {
        finish(request, 404, "Not Found", "text/plain; charset=utf-8", "introuvable", true);
        return;
    }
    if (path.empty() || path == "/") path = "/index.html";
    GError* error = nullptr;
    GBytes* data = g_resources_lookup_data((resource_root + path).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (data == nullptr) {
        logging::warn(log_target, "asset not found: {}", path);
        g_clear_error(&error);
        finish(request, 404, "Not Found", "text/plain; charset=utf-8", "introuvable", true);
        return;
    }
    logging::debug(log_target, "ressource servie : {}", path);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
    // Copied out, so the GBytes can be released before the answer is sent.
    std::string body(bytes, size);
    g_bytes_unref(data);
    finish(request, 200, "OK", std::string(content_type_for(path)), std::move(body), true);
}

std::string json_string(std::string_view text) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Longest command body read. The largest real one, a whole report edited by
// the doctor, is some tens of kilobytes.
constexpr std::size_t max_request_bytes = 4u << 20;
constexpr std::string_view request_too_large =
    "requête trop volumineuse (plus de 4 Mio) : refusée";

// Appends to a body that may hold a passphrase: when it must grow, the old
// buffer is wiped before it is freed rather than left behind.
void append_wiping(std::string& body, const char* data, std::size_t size) {
    // Growing at least doubles the capacity, which keeps the number of copies low: a full
    // 16384-byte body that receives 16384 more gets 32768, and the next block takes it to 65536.
    // After the swap, larger owns the old buffer, already wiped, and frees it.
    if (body.size() + size > body.capacity()) {
        std::string larger;
        larger.reserve(std::max(body.capacity() * 2, body.size() + size));
        larger.append(body);
        wipe(body.data(), body.capacity());
        body.swap(larger);
    }
    body.append(data, size);
}

// The body, or nothing once it passes `max_request_bytes` (what was read is
// dropped at once). Every copy made while reading is wiped.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    // No stream means an empty body, which is still a valid one; nullopt is kept for bodies over
    // the limit.
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return std::string();
    std::optional<std::string> body(std::in_place);
    std::array<char, 16384> buffer{};
    WipeOnExit wipe_buffer(buffer);
    while (true) {
        gsize read = 0;
        if (!g_input_stream_read_all(stream, buffer.data(), buffer.size(), &read, nullptr, nullptr)) break;
        // Checked before appending, so the body never passes the limit; exactly 4194304 bytes are
        // still accepted.
        if (body->size() + read > max_request_bytes) {
            wipe(body->data(), body->capacity());
            body.reset();
            break;
        }
        append_wiping(*body, buffer.data(), read);
        // read_all fills the buffer unless the stream ends, so a short read is the last one. A
        // body of exactly 16384 bytes takes a second pass that reads 0.
        if (read < buffer.size()) break;
    }
    g_object_unref(stream);
    return body;
}

// The answer of a command, carried back to the main thread.
struct PendingReply {
    // Carries the reference taken in dispatch; send_reply releases it.
    WebKitURISchemeRequest* request;
    commands::Reply reply = nlohmann::ordered_json(nullptr);
};

// Runs once per reply, on the main thread. It takes back ownership of the PendingReply, so the
// struct is freed on return; a failed command answers 400 with only its outermost message, as a
// JSON string.
gboolean send_reply(gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    if (pending->reply) {
        finish(pending->request, 200, "OK", "application/json",
               pending->reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
    } else {
        finish(pending->request, 400, "Bad Request", "application/json",
               json_string(pending->reply.error().outermost()), false);
    }
    g_object_unref(pending->request);
    return G_SOURCE_REMOVE;
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<IpcEndpoint*>(data)->serve(request);
}

}  // namespace

// Runs when the web context drops the ipc handler. Requests still waiting get a 503, so the page's
// calls do not stay pending, and their references are released.
IpcEndpoint::~IpcEndpoint() {
    for (auto* request : waiting) {
        finish(request, 503, "Service Unavailable", "application/json",
               json_string("l'application se ferme"), false);
        g_object_unref(request);
    }
}

// Sends the waiting requests on in order of arrival. With null it only stores the pointer, and
// later requests wait again.
void IpcEndpoint::set_dispatcher(commands::Dispatcher* target) {
    dispatcher = target;
    if (dispatcher == nullptr) return;
    // The list is emptied first, so no request in it can be dispatched twice or met again by the
    // destructor.
    auto ready = std::exchange(waiting, {});
    for (auto* request : ready) {
        dispatch(request);
        g_object_unref(request);
    }
}

// The origin check comes before the method check, so a preflight from elsewhere gets 403 too.
// Requests are queued only after both, so those in waiting need no second check.
void IpcEndpoint::serve(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;

    // Only our own page in our own view may call commands.
    if (webkit_uri_scheme_request_get_web_view(request) != view || origin == nullptr ||
        std::string_view(origin) != app_origin) {
        logging::warn(log_target, "ipc request refused (origin {})", origin ? origin : "none");
        finish(request, 403, "Forbidden", "application/json", json_string("accès refusé"), false);
        return;
    }
    // The browser's CORS preflight: finish adds the allowed method and header, and no command
    // runs.
    if (method != nullptr && std::string_view(method) == "OPTIONS") {
        finish(request, 204, "No Content", "text/plain", "", false);
        return;
    }
    if (method == nullptr || std::string_view(method) != "POST") {
        finish(request, 405, "Method Not Allowed", "application/json",
               json_string("méthode non autorisée"), false);
        return;
    }
    if (dispatcher == nullptr) {
        // The reference keeps the request alive after the handler returns without an answer.
        waiting.push_back(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)));
        return;
    }
    dispatch(request);
}

void IpcEndpoint::dispatch(WebKitURISchemeRequest* request) {
    std::string name = webkit_uri_scheme_request_get_path(request);
    // The path is the command name: /app_version becomes app_version.
    if (name.starts_with('/')) name.erase(0, 1);
    auto body = read_body(request);
    if (!body) {
        logging::warn(log_target, "ipc request {} refused: body over {} bytes", name, max_request_bytes);
        finish(request, 413, "Payload Too Large", "application/json", json_string(request_too_large),
               false);
        return;
    }

    // One reference for the callback, which may run after this method and its caller have
    // returned.
    g_object_ref(request);
    dispatcher->dispatch(name, *body, [request](commands::Reply reply) {
        // Async commands answer from a pool thread: WebKit is only touched on
        // the main thread.
        auto* pending = new PendingReply{request, std::move(reply)};
        // Called directly when this thread already owns the main context, queued there otherwise.
        // The raw pointer passes to send_reply, which frees it.
        g_main_context_invoke(nullptr, send_reply, pending);
    });
    wipe(body->data(), body->capacity());  // a passphrase may have been in it
}

void register_asset_scheme(WebKitWebContext* context) {
    // The resource bundle is process-wide, so it is registered once even if several contexts are
    // set up; the scheme itself is registered per context.
    static const bool registered = [] {
        varnel_ui_register_resource();
        return true;
    }();
    (void)registered;
    webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), serve_asset,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    // The built page loads its module script with `crossorigin`.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                               std::string(app_scheme).c_str());
}

IpcEndpoint* register_ipc_scheme(WebKitWebContext* context, WebKitWebView* view,
                                 commands::Dispatcher* dispatcher) {
    auto* endpoint = new IpcEndpoint(view, dispatcher);
    // The context owns the endpoint through this destroy callback, so callers must not delete the
    // returned pointer.
    webkit_web_context_register_uri_scheme(
        context, std::string(ipc_scheme).c_str(), serve_ipc, endpoint,
        [](gpointer data) { delete static_cast<IpcEndpoint*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ipc_scheme).c_str());
    // The page's fetch goes from varnel to ipc, which is cross-origin, so the scheme has to take
    // part in CORS.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                               std::string(ipc_scheme).c_str());
    return endpoint;
}

}  // namespace varnel::shell
