#pragma once

#include <cstdint>

namespace varnel::test_support {

// The generated microphone of the crash test: 1600 Hz, sample n known by anyone.
inline constexpr std::uint32_t generated_rate = 1600;

inline float generated_sample(std::uint64_t n) {
    return static_cast<float>(n % 997) / 997.0F - 0.5F;
}

}  // namespace varnel::test_support
