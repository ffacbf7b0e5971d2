#pragma once

#include <cstddef>

namespace varnel {

// Overwrites memory that held key material, in a way the compiler may not
// optimise away.
void wipe(void* data, std::size_t size);

// Wipes a byte container (string, vector, array) when the scope ends.
template <typename Bytes>
class WipeOnExit {
public:
    explicit WipeOnExit(Bytes& bytes) : bytes(bytes) {}
    ~WipeOnExit() { wipe(bytes.data(), bytes.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Bytes& bytes;
};

}  // namespace varnel
