#pragma once

#include <cstddef>
#include <span>

namespace varnel::random {

// Fills the buffer from the operating system's random source (getentropy).
// A failing random source is fatal: the process stops with "RNG".
void fill(std::span<std::byte> buffer);

}  // namespace varnel::random
