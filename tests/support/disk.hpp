#pragma once
// What a file occupies on disk, for tests of size measurements.

#include <cstdint>
#include <string>

namespace quorsel::test {

// The allocated bytes of `path` (its 512-byte blocks times 512), read without
// following a final symbolic link; fails the current test when it cannot be read.
uint64_t allocated_bytes(const std::string& path);

// Creates (or replaces) `path`, creating missing parent folders, with
// `bytes` allocated on disk and nothing written; fails the current test
// when the file system does not allocate exactly that much.
void allocate_file(const std::string& path, uint64_t bytes);

}  // namespace quorsel::test
