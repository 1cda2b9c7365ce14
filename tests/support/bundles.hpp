#pragma once
// Application bundles for tests: a folder with "Contents/Info.plist" holding
// the given string keys, in the XML or the binary format.

#include <plist/plist.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace quorsel::test {

using PlistKeys = std::vector<std::pair<std::string, std::string>>;

// The property list text of the tree `root` (which it frees), XML or binary.
std::string plist_text(plist_t root, bool binary = false);

// The property list text of a dictionary of string values.
std::string info_plist(const PlistKeys& keys, bool binary = false);

// Creates `bundle` (and its parents) with Contents/Info.plist; returns `bundle`.
std::string write_bundle(const std::string& bundle, const PlistKeys& keys, bool binary = false);

// A fixture home (HOME, with an empty "Applications") and a fixture root
// below which the process's system places are moved (quorsel-cli gets the
// same root through --root-prefix).
struct AppsFixture {
  TempHome home;
  std::string root = home.outside("root");
  std::string apps = root + "/Applications";

  AppsFixture();
  // The home's Library joined with `rel`.
  std::string lib(const std::string& rel) const { return home.sub("Library/" + rel); }
  // A folder, or a file holding `content`, at lib(rel).
  void make(const std::string& rel) const;
  void touch(const std::string& rel, const std::string& content = "x") const;
  // An installed bundle "NAME.app" with only its identifier; returns its path.
  std::string app(const std::string& name, const std::string& id, bool binary = false) const;
};

}  // namespace quorsel::test
