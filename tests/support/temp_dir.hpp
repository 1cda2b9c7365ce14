#pragma once
// A temporary folder removed (without following links) when the test ends.

#include <string>

namespace quorsel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// Points HOME at `home` for the rest of the test process.
void set_home(const std::string& home);

}  // namespace quorsel::test
