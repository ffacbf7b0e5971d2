#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace varnel::platform {

using SecretBytes = std::vector<std::uint8_t>;

// Every item of the application lives under this service name, next to its account.
inline constexpr std::string_view secret_service_name = "VarnelMedical";

// The operating system's secret store (Keychain on macOS, Secret Service on Linux),
// reduced to the two operations the application needs. Implementations hold no
// cache: every call goes to the store. They must never log a value.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Nothing (std::nullopt) only when no item exists for the account. When the store
    // cannot answer (no Secret Service, locked collection, access refused) this is an
    // error, never "not found": a missing key would be regenerated and lock the doctor
    // out of the existing database.
    [[nodiscard]] virtual Result<std::optional<SecretBytes>> read(std::string_view account) = 0;

    // Creates the item or replaces its value (upsert).
    [[nodiscard]] virtual Result<void> write(std::string_view account,
                                             std::span<const std::uint8_t> value) = 0;
};

}  // namespace varnel::platform
