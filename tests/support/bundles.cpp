/*
 * Writes property lists through libplist and lays out application bundles in a temporary home and
 * system root. Each bundle's path goes back to the caller, who passes it on to the code under
 * test.
 */
#include "tests/support/bundles.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>

#include "core/platform/system_places.hpp"

#include "tests/support/temp_dir.hpp"

namespace quorsel::test {

std::string plist_text(plist_t root, bool binary) {
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &bytes, &length);
  } else {
    plist_to_xml(root, &bytes, &length);
  }
  // Built with the length, since the binary format may contain zero bytes. The library's buffer is
  // freed once it has been copied.
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(root);
  return out;
}

std::string info_plist(const PlistKeys& keys, bool binary) {
  plist_t dict = plist_new_dict();
  // The dictionary takes over each string node, so freeing the root later frees them too.
  for (const auto& [key, value] : keys) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  return plist_text(dict, binary);
}

std::string write_bundle(const std::string& bundle, const PlistKeys& keys, bool binary) {
  write_file(bundle + "/Contents/Info.plist", info_plist(keys, binary));
  return bundle;
}

AppsFixture::AppsFixture() {
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home.sub("Applications"));
  // The places are set for the whole process, so a later fixture replaces those of an earlier one.
  core::platform::set_system_places(core::platform::SystemPlaces::with_root_prefix(root));
}

void AppsFixture::make(const std::string& rel) const { std::filesystem::create_directories(lib(rel)); }

void AppsFixture::touch(const std::string& rel, const std::string& content) const { write_file(lib(rel), content); }

std::string AppsFixture::app(const std::string& name, const std::string& id, bool binary) const {
  return write_bundle(apps + "/" + name + ".app", {{"CFBundleIdentifier", id}}, binary);
}

}  // namespace quorsel::test
