#pragma once

#include <memory>

#include <curl/curl.h>

#include "util/error.hpp"

// What every libcurl user in the core needs: the one-time set-up and an
// owning handle.
namespace varnel::curl {

// libcurl must be set up once per process before any handle exists.
[[nodiscard]] inline Result<void> global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail(curl_easy_strerror(code));
    return {};
}

struct HandleDelete {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDelete>;

}  // namespace varnel::curl
