/*
 * Leaves the overwrite to OpenSSL's `OPENSSL_cleanse`; `size` counts bytes.
 */
#include "util/wipe.hpp"

#include <openssl/crypto.h>

namespace varnel {

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace varnel
