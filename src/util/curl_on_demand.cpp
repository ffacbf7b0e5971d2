// libcurl, opened on first use (see util/on_demand_library.hpp): the
// functions the program calls, each calling libcurl's own.
#include <cstdarg>

// Here the names are the functions themselves, not curl.h's checking macros.
#define CURL_DISABLE_TYPECHECK
// Hidden: with GTK's --export-dynamic they would otherwise be exported, and
// the library's calls to its own functions would come back through here.
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "util/on_demand_library.hpp"

namespace {

constexpr const char* missing_text = "bibliothèque libcurl (" VARNEL_CURL_SONAME ") introuvable";

}  // namespace

#define VARNEL_CURL(name) varnel::on_demand::function<&name>(VARNEL_CURL_SONAME, #name)

extern "C" {

CURLcode curl_global_init(long flags) {
    auto* real = VARNEL_CURL(curl_global_init);
    return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    auto* real = VARNEL_CURL(curl_easy_init);
    return real != nullptr ? real() : nullptr;
}

// The value's type follows from the option's number, as libcurl reads it:
// a long, a data pointer, a function pointer, a curl_off_t or a blob.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    auto* real = VARNEL_CURL(curl_easy_setopt);
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode code = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = real(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = real(handle, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Callback = void (*)();
        code = real(handle, option, va_arg(arguments, Callback));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = real(handle, option, va_arg(arguments, curl_off_t));
    } else {
        code = real(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return code;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    auto* real = VARNEL_CURL(curl_easy_getinfo);
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    const CURLcode code = real(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) {
    auto* real = VARNEL_CURL(curl_easy_perform);
    return real != nullptr ? real(handle) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* handle) {
    if (auto* real = VARNEL_CURL(curl_easy_reset)) real(handle);
}

void curl_easy_cleanup(CURL* handle) {
    if (auto* real = VARNEL_CURL(curl_easy_cleanup)) real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    auto* real = VARNEL_CURL(curl_easy_strerror);
    return real != nullptr ? real(code) : missing_text;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    auto* real = VARNEL_CURL(curl_slist_append);
    return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (auto* real = VARNEL_CURL(curl_slist_free_all)) real(list);
}

}  // extern "C"
