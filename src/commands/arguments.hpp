#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.hpp"

// Reading a command's arguments from its JSON object, one typed value per
// key. Every refusal names the command and the key, and the command body is
// never run with a missing or ill-typed value.
namespace varnel::commands {

// A non-negative whole number that may be absent or null (a list size).
struct OptionalCount {
    std::optional<std::int64_t> value;
};

template <typename T>
struct ArgumentReader;

template <>
struct ArgumentReader<std::string> {
    static constexpr std::string_view expected = "une chaîne de caractères";
    static std::optional<std::string> read(const nlohmann::json* value) {
        if (value == nullptr || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    }
};

template <>
struct ArgumentReader<std::optional<std::string>> {
    static constexpr std::string_view expected = "une chaîne de caractères ou null";
    static std::optional<std::optional<std::string>> read(const nlohmann::json* value) {
        if (value == nullptr || value->is_null()) return std::optional<std::string>{};
        if (!value->is_string()) return std::nullopt;
        return std::optional<std::string>{value->get<std::string>()};
    }
};

template <>
struct ArgumentReader<bool> {
    static constexpr std::string_view expected = "un booléen";
    static std::optional<bool> read(const nlohmann::json* value) {
        if (value == nullptr || !value->is_boolean()) return std::nullopt;
        return value->get<bool>();
    }
};

template <>
struct ArgumentReader<OptionalCount> {
    static constexpr std::string_view expected = "un entier positif ou nul";
    static std::optional<OptionalCount> read(const nlohmann::json* value) {
        if (value == nullptr || value->is_null()) return OptionalCount{};
        // Only JSON integers: -1 and 2.5 (and 3.0) are refused.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return OptionalCount{static_cast<std::int64_t>(number)};
        }
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
            return OptionalCount{value->get<std::int64_t>()};
        }
        return std::nullopt;
    }
};

// A JSON object taken as it is; the body reads its fields.
struct JsonObject {
    nlohmann::json value;
};

template <>
struct ArgumentReader<JsonObject> {
    static constexpr std::string_view expected = "un objet";
    static std::optional<JsonObject> read(const nlohmann::json* value) {
        if (value == nullptr || !value->is_object()) return std::nullopt;
        return JsonObject{*value};
    }
};

template <typename T>
[[nodiscard]] Result<T> read_argument(const nlohmann::json& arguments, std::string_view command,
                                      std::string_view key) {
    const nlohmann::json* value = nullptr;
    if (const auto found = arguments.find(key); found != arguments.end()) value = &*found;
    auto read = ArgumentReader<T>::read(value);
    if (read) return std::move(*read);
    if (value == nullptr) {
        return fail(fmt::format("commande {} : argument manquant « {} »", command, key));
    }
    return fail(fmt::format("commande {} : argument « {} » invalide, attendu {}", command, key,
                            ArgumentReader<T>::expected));
}

}  // namespace varnel::commands
