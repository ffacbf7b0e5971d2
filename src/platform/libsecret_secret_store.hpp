#pragma once

#include <functional>

#include "platform/secret_store.hpp"

namespace varnel::platform {

// Secret Service items reached through libsecret. An item is identified by the
// attributes `service` = "VarnelMedical" and `account` only, whatever schema name the
// item carries, so an item made with `secret-tool store ... service VarnelMedical
// account <name>` is read and replaced like one we wrote. Values are raw bytes.
//
// Stateless: every call opens what it needs, so it may be used from any thread.
// The calls are synchronous and may show the desktop's unlock prompt when the
// collection holding the item is locked.
class LibsecretSecretStore final : public SecretStore {
public:
    [[nodiscard]] Result<std::optional<SecretBytes>> read(std::string_view account) override;
    [[nodiscard]] Result<void> write(std::string_view account,
                                     std::span<const std::uint8_t> value) override;

    // The same read without blocking the calling thread, whose main context
    // must be running: `done` is called there with the answer. An absent item
    // is still confirmed (rare: the first start) with blocking calls.
    using ReadDone = std::function<void(Result<std::optional<SecretBytes>>)>;
    void read_async(std::string_view account, ReadDone done);
};

// What the user sees (outermost message) when the collection is locked or no
// Secret Service answers on the session bus.
inline constexpr std::string_view keyring_locked_message =
    "trousseau verrouillé : déverrouillez le trousseau de la session puis relancez "
    "Varnel Médical";
inline constexpr std::string_view secret_service_unavailable_message =
    "service de secrets indisponible : démarrez le trousseau de la session (par exemple "
    "gnome-keyring) puis relancez Varnel Médical";

}  // namespace varnel::platform
