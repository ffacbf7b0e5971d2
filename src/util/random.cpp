#include "util/random.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace varnel::random {

void fill(std::span<std::byte> buffer) {
    // getentropy serves at most 256 bytes per call.
    constexpr std::size_t max_chunk = 256;
    for (std::size_t offset = 0; offset < buffer.size(); offset += max_chunk) {
        const std::size_t chunk = std::min(max_chunk, buffer.size() - offset);
        if (getentropy(buffer.data() + offset, chunk) != 0) {
            // Without randomness no key or nonce can be trusted: stop here.
            std::fputs("RNG\n", stderr);
            std::abort();
        }
    }
}

}  // namespace varnel::random
