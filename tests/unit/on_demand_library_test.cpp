#include "util/on_demand_library.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace varnel::on_demand {
namespace {

TEST(OnDemandLibrary, FindsAFunctionOfAnInstalledLibrary) {
    void* found = lookup(VARNEL_CURL_SONAME, "curl_version");
    ASSERT_NE(found, nullptr);
    // The same address on a second call: opened once.
    EXPECT_EQ(lookup(VARNEL_CURL_SONAME, "curl_version"), found);
    auto* version = reinterpret_cast<decltype(&curl_version)>(found);
    EXPECT_STRNE(version(), "");
}

TEST(OnDemandLibrary, MissingLibraryOrFunctionGivesNothing) {
    EXPECT_EQ(lookup("libvarnel-absente.so.7", "anything"), nullptr);
    // The failure is kept, not retried into something else.
    EXPECT_EQ(lookup("libvarnel-absente.so.7", "anything"), nullptr);
    EXPECT_EQ(lookup(VARNEL_CURL_SONAME, "curl_fonction_absente"), nullptr);
}

// The program's calls reach the library through the functions of the same
// name defined in the core, which open it on first use.
TEST(OnDemandLibrary, ProgramCallsReachTheLibrary) {
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
    // An option number libcurl does not know is refused by libcurl itself.
    EXPECT_EQ(curl_easy_setopt(handle, static_cast<CURLoption>(9999), 1L), CURLE_UNKNOWN_OPTION);
    char* url = nullptr;
    EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
    curl_easy_cleanup(handle);
}

}  // namespace
}  // namespace varnel::on_demand
