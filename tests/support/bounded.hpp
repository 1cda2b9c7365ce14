#pragma once
// Running a piece of a test where a fault would hang or exhaust the test
// process: in a child process with a time limit and a memory limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quorsel::test {

// Runs `fn` in a forked child that may take `limit` and allocate about
// `extra_bytes` beyond what the process holds when it starts (RLIMIT_DATA).
// Returns the text `fn` returned, or none when the child overran a limit
// (it is then killed), threw, or ended otherwise.
std::optional<std::string> run_bounded(const std::function<std::string()>& fn, std::chrono::seconds limit,
                                       size_t extra_bytes);

}  // namespace quorsel::test
