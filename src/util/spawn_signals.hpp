#pragma once

#include <spawn.h>

namespace varnel::spawn {

// Initialises `attributes` so that the child starts with no blocked signal
// and default handlers, whatever this process set up for its own threads.
// The caller destroys them with posix_spawnattr_destroy.
void init_with_default_signals(posix_spawnattr_t& attributes);

}  // namespace varnel::spawn
