#pragma once

#include <vector>

#include <webkit2/webkit2.h>

#include "commands/dispatcher.hpp"

namespace varnel::shell {

// Serves the compiled-in front end under varnel://app/ with our security
// headers. Registered once on the web context.
void register_asset_scheme(WebKitWebContext* context);

// Where the page's commands go. The page may load while start-up still opens
// the database: until a dispatcher is set, requests wait and are answered
// once it is.
class IpcEndpoint {
public:
    IpcEndpoint(WebKitWebView* view, commands::Dispatcher* dispatcher) : view(view), dispatcher(dispatcher) {}
    IpcEndpoint(const IpcEndpoint&) = delete;
    IpcEndpoint& operator=(const IpcEndpoint&) = delete;
    ~IpcEndpoint();

    // Main thread only. Answers the requests that were waiting.
    void set_dispatcher(commands::Dispatcher* target);

    // The scheme handler's entry (main thread).
    void serve(WebKitURISchemeRequest* request);

private:
    void dispatch(WebKitURISchemeRequest* request);

    WebKitWebView* view;
    commands::Dispatcher* dispatcher;
    std::vector<WebKitURISchemeRequest*> waiting;
};

// Answers fetch('ipc://localhost/<command>', {method: 'POST', body}) from our
// own page in `view` only. The view and the dispatcher (when given) must
// outlive the context; the endpoint returned belongs to the context.
IpcEndpoint* register_ipc_scheme(WebKitWebContext* context, WebKitWebView* view,
                                 commands::Dispatcher* dispatcher);

}  // namespace varnel::shell
