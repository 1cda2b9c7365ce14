#include "core/deletion/root_pins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_home.hpp"

namespace root_pins = quorsel::core::deletion::root_pins;
using quorsel::test::entry_exists;
using quorsel::test::read_file;
using quorsel::test::write_file;

namespace {

std::string ident_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// One entry of a record: `name` chosen in `parent`, what is left of it said
// to be in `pins`.
nlohmann::json item(const std::string& parent, const std::string& name, const std::string& ident,
                    const std::vector<std::string>& pins) {
  return {{"path", parent + "/" + name},           {"parent", parent}, {"name", name}, {"ident", ident}, {"pins", pins},
          {"pins_before", nlohmann::json::array()}};
}

// Writes a record as a process that has ended would have left it.
void write_record(const nlohmann::json& items) {
  const uint32_t pid = quorsel::test::ended_pid();
  std::filesystem::create_directories(root_pins::records_dir());
  write_file(root_pins::records_dir() + "/" + std::to_string(pid) + "_1.json",
             nlohmann::json{{"pid", pid}, {"items", items}}.dump());
}

// The home's tree without the application's own data folder.
std::vector<std::string> home_tree(const std::string& home) {
  auto out = quorsel::test::tree_state(home);
  std::erase_if(out, [](const std::string& l) { return l.starts_with(".quorsel ") || l.starts_with(".quorsel/"); });
  return out;
}

// A record is a file in the home and may name anything as the pin folder of
// an entry. A start takes as one only a folder named as the pin program
// names them, directly in the recorded folder, not a link: a folder of the
// user's (even one holding just an entry of the recorded name and
// identity), a link under a pin folder's name, a pin folder below another
// folder or a name only like a pin folder's stays, start after start. The
// real pin folder the same record names beside them is settled.
TEST(RootPins, AStartRemovesOnlyPinFoldersItCanProveAreItsOwn) {
  enum class Named { Documents, Link, Holding };  // ~/Documents itself; a link to it; a folder holding the entry
  struct Case {
    const char* name;
    bool thesis;  // ~/Documents holds "thesis", given as the recorded entry
    Named named;
    const char* pin;  // what the record names as the pin folder, below the home
  };
  const Case cases[] = {
      {"an empty folder of the user's", false, Named::Documents, "Documents"},
      {"a folder of the user's holding just the recorded entry", true, Named::Documents, "Documents"},
      {"a link under a pin folder's name", true, Named::Link, ".quorsel_pin.AbCdEf0123"},
      {"a pin folder below another folder", true, Named::Holding, "Documents/.quorsel_pin.AbCdEf0123"},
      {"a name only like a pin folder's", true, Named::Holding, ".quorsel_pin.AbCdEf01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorsel::test::TempHome home;
    const std::string h = std::filesystem::canonical(home.path()).string();
    const std::string docs = h + "/Documents";
    std::filesystem::create_directories(docs);
    std::string entry = docs;  // what the record gives as the entry, with its identity
    if (c.thesis) {
      write_file(docs + "/thesis/chapter1", "years of work");
      entry = docs + "/thesis";
    }
    const std::string named = h + "/" + c.pin;
    if (c.named == Named::Link) {
      std::filesystem::create_directory_symlink(docs, named);
    } else if (c.named == Named::Holding) {
      std::filesystem::create_directories(named);
      std::filesystem::rename(entry, named + "/thesis");
      entry = named + "/thesis";
    }
    // A real pin folder of the same record, holding its entry.
    const std::string caches = h + "/Library/Caches";
    const std::string real_pin = caches + "/.quorsel_pin.Zz9Yy8Xx7W";
    write_file(real_pin + "/cache/f", "c");
    const auto before = home_tree(h);

    write_record({item(h, c.thesis ? "thesis" : "Documents", ident_of(entry), {named}),
                  item(caches, "cache", ident_of(real_pin + "/cache"), {real_pin})});
    auto want = before;
    std::erase_if(want, [](const std::string& l) { return l.starts_with("Library/Caches/.quorsel_pin."); });
    for (int start = 0; start < 2; ++start) {
      root_pins::settle_left();
      EXPECT_EQ(home_tree(h), want);
      if (c.thesis) {
        EXPECT_EQ(read_file(entry + "/chapter1"), "years of work");
      }
    }
    EXPECT_FALSE(entry_exists(real_pin));
  }
}

}  // namespace
