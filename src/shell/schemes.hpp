#pragma once

#include <webkit2/webkit2.h>

#include "commands/dispatcher.hpp"

namespace varnel::shell {

// Serves the compiled-in front end under varnel://app/ with our security
// headers. Registered once on the web context.
void register_asset_scheme(WebKitWebContext* context);

// Answers fetch('ipc://localhost/<command>', {method: 'POST', body}) from our
// own page in `view` only. Both pointers must outlive the context.
void register_ipc_scheme(WebKitWebContext* context, WebKitWebView* view,
                         commands::Dispatcher* dispatcher);

}  // namespace varnel::shell
