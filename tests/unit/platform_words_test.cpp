#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/words.hpp"

namespace varnel::platform::words {
namespace {

#ifndef __APPLE__
// Each text that names the platform's things says what is true on Linux:
// no Apple product names, no Mac key symbol, no "sidecar" for the engine.
TEST(PlatformWords, NameNothingThatLinuxDoesNotHave) {
    const std::string_view all[] = {
        store_db_key,
        store_audio_key,
        store_ovh_key,
        store_azure_key,
        ovh_key_missing,
        ovh_key_not_utf8,
        azure_key_missing,
        azure_key_not_utf8,
        database_key_probable_cause,
        import_key_prefix,
        engine_missing_for_recording,
        engine_not_installed,
        engine_spawn_failed,
        engine_error_prefix,
    };
    const std::regex foreign(R"(\bMac\b|macOS|Keychain|Trousseau|⌘|[Ss]idecar)");
    for (const auto text : all) {
        EXPECT_FALSE(std::regex_search(std::string(text), foreign)) << text;
    }
}
#endif

}  // namespace
}  // namespace varnel::platform::words
