#pragma once
// The fake system tools first on PATH, their calls recorded in a file of a
// temporary folder.

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace quorsel::test {

class FakeTools {
 public:
  // PATH = the fakes, /usr/bin, /bin; FAKE_LOG in a folder of its own; every
  // other FAKE_* variable unset.
  FakeTools();

  // The recorded calls in order, each the tool and its arguments joined by
  // tabs; only those of `tool` when it is given.
  std::vector<std::string> calls(std::string_view tool = {}) const;

  // A PATH folder that holds no tool at all.
  std::string empty_path() const { return dir_.sub("no-tools"); }

 private:
  TempDir dir_;
};

}  // namespace quorsel::test
