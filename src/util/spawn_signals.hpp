#pragma once

#include <spawn.h>

namespace varnel::spawn {

// Initialises `attributes` so that the child starts with no blocked signal
// and default handlers, whatever this process set up for its own threads.
// The caller destroys them with posix_spawnattr_destroy.
void init_with_default_signals(posix_spawnattr_t& attributes);

// Makes a write to a child that has gone come back as EPIPE instead of
// ending this process. Idempotent; `main` calls it first thing, and the
// code that writes to children calls it too, for the tests that have no
// `main` of ours.
void ignore_sigpipe();

}  // namespace varnel::spawn
