#include "core/deletion/root_pins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/deletion/recovery.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/privileged.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_home.hpp"

namespace root_pins = quorsel::core::deletion::root_pins;
namespace gc = quorsel::core::deletion::gc;
using quorsel::test::entry_exists;
using quorsel::test::lines_naming;
using quorsel::test::names_in;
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

// The names of folder `dir` in the order the system lists them.
std::vector<std::string> listed_order(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// Writes `records` (each a list of items, oldest first) as one ended
// process's records stamped in that order, so that the records folder lists
// the oldest first (`oldest_first`) or last: the order a start reads them
// in. Their paths, oldest first.
std::vector<std::string> write_records(const std::vector<nlohmann::json>& records, bool oldest_first) {
  const std::string dir = root_pins::records_dir();
  std::filesystem::create_directories(dir);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint32_t pid = quorsel::test::ended_pid();
    std::vector<std::string> names;
    for (size_t i = 0; i < records.size(); ++i) names.push_back(fmt::format("{}_{:x}.json", pid, 0x100 + i));
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = oldest_first ? i : order.size() - 1 - i;
    for (const size_t i : order) {
      write_file(dir + "/" + names[i], nlohmann::json{{"pid", pid}, {"items", records[i]}}.dump());
    }
    const auto listed = listed_order(dir);
    std::vector<std::string> want;
    for (const size_t i : order) want.push_back(names[i]);
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(dir + "/" + n);
    if (listed == want) return paths;
    for (const auto& p : paths) ::unlink(p.c_str());
  }
  ADD_FAILURE() << "the records folder never listed the records in the order asked for";
  return {};
}

// What a start did: its status and the lines it logged.
struct StartSeen {
  uint64_t cleaned = 0;
  uint64_t failed = 0;
  std::string log;
};

// One start, logging into `log_file` while it runs; its counts go to
// `counts_file`.
int start_into(const std::string& log_file, const std::string& counts_file) {
  const int saved = ::dup(2);
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved < 0 || fd < 0) return 1;
  ::dup2(fd, 2);
  const gc::GcStatus s = gc::run_startup_cleanup();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  write_file(counts_file, fmt::format("{} {}", s.cleaned, s.failed));
  return 0;
}

StartSeen read_seen(const std::string& log_file, const std::string& counts_file) {
  StartSeen seen;
  std::sscanf(read_file(counts_file).c_str(), "%lu %lu", &seen.cleaned, &seen.failed);
  seen.log = read_file(log_file);
  return seen;
}

// A start that can open every folder (this process's own).
StartSeen start(const quorsel::test::TempHome& home) {
  const std::string log = home.outside("start.log"), counts = home.outside("start.counts");
  EXPECT_EQ(start_into(log, counts), 0);
  return read_seen(log, counts);
}

// A start that cannot open root's folders, of which `closed` stand in for
// root's: as the user nobody, with the home handed to it and `closed` kept
// root's (mode 0700); where this test does not run as root, `closed` are
// given mode 000 instead.
StartSeen start_shut_out(const quorsel::test::TempHome& home, const std::vector<std::string>& closed) {
  const std::string log = home.sub("start.log"), counts = home.sub("start.counts");
  if (::geteuid() != 0) {
    for (const auto& p : closed) ::chmod(p.c_str(), 0);
    EXPECT_EQ(start_into(log, counts), 0);
    for (const auto& p : closed) ::chmod(p.c_str(), 0700);
  } else {
    ::chmod(home.outside("").c_str(), 0711);
    EXPECT_EQ(quorsel::test::run_program({"/bin/chown", "-R", "65534:65534", home.path()}).exit_code, 0);
    for (const auto& p : closed) {
      EXPECT_EQ(::chown(p.c_str(), 0, 0), 0);
      EXPECT_EQ(::chmod(p.c_str(), 0700), 0);
    }
    EXPECT_EQ(quorsel::test::as_nobody([&] { return start_into(log, counts); }), 0);
    EXPECT_EQ(quorsel::test::run_program({"/bin/chown", "-R", "0:0", home.path()}).exit_code, 0);
  }
  return read_seen(log, counts);
}

// The pin folders each watch of the record `file` names, by entry name.
std::vector<std::pair<std::string, std::vector<std::string>>> named_in(const std::string& file) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const auto record = nlohmann::json::parse(read_file(file));
  for (const auto& it : record["items"]) {
    out.emplace_back(it["name"].get<std::string>(), it["pins"].get<std::vector<std::string>>());
  }
  return out;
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

namespace {

// Two removals as root in one folder, each stopped part-way: the first left
// r003 in its pin folder A, the second (whose record saw A already) left r007
// in B. Their records name those folders, or name none (the application
// ended before it could write them down), and the records folder lists the
// older record first or last. A start judges each folder once: one it can
// open goes with the entry it holds, counted once, and one it cannot open is
// reported once and stays written down with its own entry only. Each folder
// gets one line of the log, and none is called another entry's.
TEST(RootPins, EachPinFolderIsJudgedOnceWhicheverRecordsSeeIt) {
  struct Case {
    const char* name;
    bool named;
    bool oldest_first;
    bool roots;  // the pin folders are root's: the start cannot open them
  };
  const Case cases[] = {
      {"named, oldest first", true, true, false},        {"named, newest first", true, false, false},
      {"not named, oldest first", false, true, false},   {"not named, newest first", false, false, false},
      {"root's, named, oldest first", true, true, true}, {"root's, named, newest first", true, false, true},
      {"root's, not named, oldest first", false, true, true},
      {"root's, not named, newest first", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorsel::test::TempHome home;
    const std::string parent = std::filesystem::canonical(home.path()).string() + "/Library/Caches/app";
    const std::string a = parent + "/.quorsel_pin.Aaaaaaaaaa";
    const std::string b = parent + "/.quorsel_pin.Bbbbbbbbbb";
    write_file(a + "/r003/f", "3");
    write_file(b + "/r007/f", "7");
    write_file(parent + "/keep", "k");
    auto entry = [&](const std::string& pin, const char* name, std::vector<std::string> before) {
      auto j = item(parent, name, ident_of(pin + "/" + name), c.named ? std::vector<std::string>{pin}
                                                                      : std::vector<std::string>{});
      j["pins_before"] = before;
      return nlohmann::json::array({j});
    };
    const auto records = write_records({entry(a, "r003", {}), entry(b, "r007", {a})}, c.oldest_first);
    ASSERT_EQ(records.size(), 2u);

    const StartSeen seen = c.roots ? start_shut_out(home, {a, b}) : start(home);
    for (const auto& pin : {a, b}) EXPECT_EQ(lines_naming(seen.log, pin), 1u) << pin << "\n" << seen.log;
    EXPECT_EQ(seen.log.find("保留不动"), std::string::npos) << seen.log;
    if (!c.roots) {
      EXPECT_EQ(seen.cleaned, 2u);
      EXPECT_EQ(seen.failed, 0u);
      EXPECT_EQ(names_in(parent), std::vector<std::string>{"keep"});
      EXPECT_TRUE(names_in(root_pins::records_dir()).empty());
      continue;
    }
    EXPECT_EQ(seen.cleaned, 0u);
    EXPECT_EQ(seen.failed, 2u);
    EXPECT_EQ(read_file(a + "/r003/f"), "3");
    EXPECT_EQ(read_file(b + "/r007/f"), "7");
    using Named = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(named_in(records[0]), (Named{{"r003", {a}}}));
    EXPECT_EQ(named_in(records[1]), (Named{{"r007", {b}}}));
  }
}

// A removal still under way (this process's own record) is its own to
// settle: a pin folder that appeared beside its entry after it started, and
// after an ended removal's record in the same folder, is left to it, empty
// or holding that removal's entry, and counted nowhere.
TEST(RootPins, AFolderARemovalUnderWayMayHaveMadeIsLeftToIt) {
  for (const bool holds_entry : {false, true}) {
    SCOPED_TRACE(holds_entry ? "holding the entry of the removal under way" : "empty");
    quorsel::test::TempHome home;
    const std::string parent = std::filesystem::canonical(home.path()).string() + "/Library/Caches/app";
    write_file(parent + "/r003/f", "3");
    write_file(parent + "/r007/f", "7");
    const std::string x = parent + "/.quorsel_pin.Xxxxxxxxxx";
    ASSERT_TRUE(std::filesystem::create_directory(x));
    const std::string ident7 = ident_of(parent + "/r007");
    if (holds_entry) std::filesystem::rename(parent + "/r007", x + "/r007");
    // The ended removal's record, then this process's, newer.
    const auto ended = write_records({nlohmann::json::array({item(parent, "r003", ident_of(parent + "/r003"), {})})}, true);
    ASSERT_EQ(ended.size(), 1u);
    const std::string live = root_pins::records_dir() + "/" + std::to_string(::getpid()) + "_ffff.json";
    write_file(live, nlohmann::json{{"pid", ::getpid()}, {"items", {item(parent, "r007", ident7, {})}}}.dump());
    const std::string live_text = read_file(live);
    const auto before = quorsel::test::tree_state(parent);

    const StartSeen seen = start(home);
    EXPECT_EQ(seen.cleaned, 0u);
    EXPECT_EQ(seen.failed, 0u);
    EXPECT_EQ(quorsel::test::tree_state(parent), before);
    EXPECT_EQ(lines_naming(seen.log, x), 0u) << seen.log;
    EXPECT_EQ(read_file(live), live_text);
    EXPECT_FALSE(entry_exists(ended[0]));  // nothing of r003 was left
  }
}

// Root stopped between making a pin folder and moving the entry in: the
// folder is empty, and root's. A start that cannot look into it still
// removes it (only an empty folder can be removed so), and the entry beside
// it is left as it was.
TEST(RootPins, AnEmptyPinFolderGoesEvenWhenItCannotBeOpened) {
  quorsel::test::TempHome home;
  const std::string parent = std::filesystem::canonical(home.path()).string() + "/Library/Caches/app";
  write_file(parent + "/r003/f", "3");
  const std::string pin = parent + "/.quorsel_pin.Eeeeeeeeee";
  ASSERT_TRUE(std::filesystem::create_directory(pin));
  write_records({nlohmann::json::array({item(parent, "r003", ident_of(parent + "/r003"), {pin})})}, true);

  const StartSeen seen = start_shut_out(home, {pin});
  EXPECT_EQ(seen.cleaned, 1u);
  EXPECT_EQ(seen.failed, 0u);
  EXPECT_FALSE(entry_exists(pin));
  EXPECT_EQ(read_file(parent + "/r003/f"), "3");
  EXPECT_EQ(lines_naming(seen.log, pin), 1u) << seen.log;
  EXPECT_TRUE(names_in(root_pins::records_dir()).empty());
}

// 1,000 records of ended removals, one entry each in one folder: 500 pin
// folders the start can open (each holding its entry) and 500 of root's.
// The start finishes the 500 and reports the 500, each folder in one line of
// the log; a later start reports the 500 again and rewrites no record.
TEST(RootPins, AThousandRecordsAreCountedExactly) {
  quorsel::test::TempHome home;
  const std::string parent = std::filesystem::canonical(home.path()).string() + "/Library/Caches/app";
  std::vector<nlohmann::json> records;
  std::vector<std::string> pins, closed;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = fmt::format("r{:04}", i);
    pins.push_back(fmt::format("{}/.quorsel_pin.b{:09}", parent, i));
    write_file(pins.back() + "/" + name + "/f", "x");
    records.push_back(nlohmann::json::array({item(parent, name, ident_of(pins.back() + "/" + name), {pins.back()})}));
    if (i % 2 == 1) closed.push_back(pins.back());
  }
  write_file(parent + "/keep", "k");
  // One ended process wrote them all; the order they are listed in does not matter here.
  const uint32_t pid = quorsel::test::ended_pid();
  std::filesystem::create_directories(root_pins::records_dir());
  std::vector<std::string> files;
  for (size_t i = 0; i < records.size(); ++i) {
    files.push_back(fmt::format("{}/{}_{:x}.json", root_pins::records_dir(), pid, 0x1000 + i));
    write_file(files.back(), nlohmann::json{{"pid", pid}, {"items", records[i]}}.dump());
  }

  const StartSeen first = start_shut_out(home, closed);
  EXPECT_EQ(first.cleaned, 500u);
  EXPECT_EQ(first.failed, 500u);
  for (size_t i = 0; i < pins.size(); ++i) {
    ASSERT_EQ(lines_naming(first.log, pins[i]), 1u) << pins[i];
    ASSERT_EQ(entry_exists(pins[i]), i % 2 == 1) << pins[i];
    ASSERT_EQ(entry_exists(files[i]), i % 2 == 1) << files[i];
  }
  EXPECT_EQ(names_in(parent).size(), 501u);

  std::vector<ino_t> inodes;
  for (size_t i = 1; i < files.size(); i += 2) {
    struct stat st {};
    ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  const StartSeen later = start_shut_out(home, closed);
  EXPECT_EQ(later.cleaned, 0u);
  EXPECT_EQ(later.failed, 500u);
  for (size_t i = 1, k = 0; i < files.size(); i += 2, ++k) {
    ASSERT_EQ(lines_naming(later.log, pins[i]), 1u) << pins[i];
    struct stat st {};
    ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inodes[k]) << files[i] << " was written again";
  }
}

}  // namespace
