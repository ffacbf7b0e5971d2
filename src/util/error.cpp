/*
 * Flattens an error chain into one string; leading empty messages add no separator.
 */
#include "util/error.hpp"

namespace varnel {

std::string Error::full() const {
    std::string joined;
    for (const auto& message : messages) {
        if (!joined.empty()) joined += ": ";
        joined += message;
    }
    return joined;
}

}  // namespace varnel
