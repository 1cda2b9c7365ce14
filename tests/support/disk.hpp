#pragma once
// What a file occupies on disk, for tests of size measurements.

#include <cstdint>
#include <string>

namespace quorsel::test {

// The allocated bytes of `path` (its 512-byte blocks times 512), read without
// following a final symbolic link; fails the current test when it cannot be read.
uint64_t allocated_bytes(const std::string& path);

}  // namespace quorsel::test
