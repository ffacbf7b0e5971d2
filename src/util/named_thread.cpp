/*
 * Starts threads that name themselves before running their body. Only the pointer `name` is
 * captured, so its characters must stay valid until the thread has read them.
 */
#include "util/named_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace varnel {

std::thread start_named_thread(const char* name, std::function<void()> body) {
    try {
        return std::thread([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name);
            body();
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace varnel
