#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace varnel {

// A chain of messages, outermost first: each layer adds the context of what it
// was doing over the cause it received. Only `outermost()` is shown to users
// and written to logs; `full()` is for debugging.
class Error {
public:
    explicit Error(std::string message) { messages.push_back(std::move(message)); }

    // Wraps this error under a new outer message.
    [[nodiscard]] Error context(std::string message) && {
        messages.insert(messages.begin(), std::move(message));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string message) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(message));
    }

    [[nodiscard]] const std::string& outermost() const { return messages.front(); }
    [[nodiscard]] const std::vector<std::string>& chain() const { return messages; }
    // All messages joined with ": ", outermost first.
    [[nodiscard]] std::string full() const;

private:
    std::vector<std::string> messages;
};

template <typename T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

// Adds an outer message to the error of a failed result; success passes through.
template <typename T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string message) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
    return result;
}

}  // namespace varnel
