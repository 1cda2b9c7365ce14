#pragma once
// The background data-parallel pool (one oneTBB arena) on which folder walks,
// hashing and listings of applications run, and the background priority that
// all threads of the scan engine take.

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstddef>

namespace quorsel::core::engine {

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

// Calls fn(k) for every k in [0, n) on the background pool, side by side, and
// returns when all calls have returned. Results go into slots indexed by k,
// so the caller keeps its own order.
template <class F>
void for_each_index(size_t n, F&& fn) {
  background_pool().execute([&] { tbb::parallel_for(size_t{0}, n, size_t{1}, [&](size_t k) { fn(k); }); });
}

}  // namespace quorsel::core::engine
