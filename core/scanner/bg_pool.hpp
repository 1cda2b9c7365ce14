#pragma once
// The background data-parallel pool (one oneTBB arena) on which folder walks,
// hashing and listings of applications run, and the background priority that
// all threads of the scan engine take.

#include <tbb/task_arena.h>

namespace quorsel::core::scanner {

// Gives the calling thread background priority: nice 10 (a thread already
// nicer keeps its value) and the idle I/O class. Failures are ignored.
void apply_bg_priority();

// Creates the process-wide arena with one thread per processor the process
// may run on; its workers are named "quorsel-bg-0", "quorsel-bg-1", ... and
// take background priority when they first enter it. Answers false when the
// pool already exists or cannot be created.
bool install_background_pool();

// The process-wide arena, installed on first use when start-up did not.
// Run work in it with `background_pool().execute(...)`: a calling thread that
// is not one of its workers joins in while it waits.
tbb::task_arena& background_pool();

}  // namespace quorsel::core::scanner
