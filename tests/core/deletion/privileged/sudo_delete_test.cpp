/*
 * Drives deletion as root through sudo with Touch ID and checks what was reported, what was logged
 * and what is left on disk. The fixture tests start a run, drain its message channel until the run
 * is over, and then compare item results, text lines, the recorded sudo calls and the remaining
 * tree. The plain tests call the pieces directly: the output parser, the re-check script, the
 * splitting into runs and the private temp files. Behaviour of the outside tools is set through
 * environment variables and replacement scripts, which have to be in place before a run starts.
 */
#include "core/deletion/privileged/sudo_delete.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <span>
#include <sstream>

#include "core/base/i18n.hpp"
#include "core/base/process.hpp"
#include "core/deletion/recovery.hpp"
#include "core/deletion/root_pins.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/privileged.hpp"

namespace privileged = quorsel::core::deletion::privileged;
namespace msg = quorsel::core::deletion::msg;
using quorsel::test::drain;
using quorsel::test::ends_with_finished;
using quorsel::test::entry_exists;
using quorsel::test::items_of;
using quorsel::test::lines_of;
using quorsel::test::make_tree;
using quorsel::test::names_in;
using quorsel::test::read_file;
using quorsel::test::write_file;

namespace {

// Category handed in with each path. It comes back in brackets in success lines and in the log,
// and several expected strings below spell it out literally, so a change here has to be made there
// too.
constexpr const char* kCat = "开发缓存";

// GoogleTest builds a new object of this class for each TEST_F, so each test gets its own `fx` and
// no files carry over through it.
class SudoDelete : public ::testing::Test {
 protected:
  // Starts a deletion and blocks until its channel is drained, so callers can look at the disk and
  // the log straight afterwards. The list must not be empty: the start then returns false and the
  // expectation here fails. EXPECT is used because ASSERT cannot appear in a function that returns
  // a value.
  std::vector<quorsel::core::deletion::DeleteMessage> run(std::vector<quorsel::core::deletion::AdminPath> items, bool en = true,
                                      std::shared_ptr<std::atomic<bool>> stop = nullptr) {
    // A null flag means the test does not care about stopping; it gets a fresh flag that is never
    // raised.
    if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<quorsel::core::deletion::DeleteReceiver> slot;
    EXPECT_TRUE(privileged::start_sudo_delete_touchid(std::move(items), en, slot, stop));
    return drain(slot);
  }
  std::string delete_log() const { return read_file(fx.home() + "/.quorsel/delete.log"); }
  // One element per log line without its newline; the newline that ends the log adds no empty
  // element.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(delete_log());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  quorsel::test::PrivilegedFixture fx;
};

// Counts lines, not occurrences: a line that holds the needle twice still adds one.
size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(SudoDelete, EmptyListStartsNothingAndLeavesTheSlot) {
  auto [tx, rx] = quorsel::core::base::channel::unbounded<quorsel::core::deletion::DeleteMessage>();
  // The slot already holds a live receiver. Had the refused start replaced or cleared it, that
  // receiver would be destroyed and `receiver_alive()` below would turn false.
  std::optional<quorsel::core::deletion::DeleteReceiver> slot(std::move(rx));
  EXPECT_FALSE(privileged::start_sudo_delete_touchid({}, true, slot, std::make_shared<std::atomic<bool>>(false)));
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(tx.receiver_alive());  // still the caller's own receiver
}

// Names that a shell would expand, split or read as options: exactly the
// chosen entry goes, its siblings stay, and nothing new appears.
TEST_F(SudoDelete, HostileNamesRemoveExactlyTheChosenEntry) {
  // Each name gets a folder of its own, so the damage of a wrong expansion shows up in that
  // folder's listing.
  const std::vector<std::string> names = {"it's",   "say \"hi\"", "with space", "a;b",     "a&b",    "a|b",
                                          "*",      "$HOME",      "${IFS}",     "back\\sl", "-rf",    "--help",
                                          "a b*c?", "~",          "x\"$(true)"};
  std::vector<quorsel::core::deletion::AdminPath> items;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string dir = fx.tree("case" + std::to_string(i));
    make_tree(dir + "/" + names[i]);
    // The siblings are bait: an expanded `*` would take both, and `a;b`, `a&b`, `a|b` or `a b*c?`
    // cut at the special character would name `a`.
    write_file(dir + "/sibling", "s");
    write_file(dir + "/a", "s");
    items.push_back({dir + "/" + names[i], kCat});
  }
  // Bait for `~` and `$HOME`: if either were expanded, the home folder and this file would go.
  write_file(fx.home() + "/keep", "k");
  // "x\"$(true)" holds "$(" and is refused; every other name is removed.
  const auto m = run(items);
  ASSERT_TRUE(ends_with_finished(m));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string dir = fx.tree("case" + std::to_string(i));
    if (names[i].find("$(") != std::string::npos) {
      EXPECT_TRUE(entry_exists(dir + "/" + names[i]));
      continue;
    }
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a", "sibling"})) << names[i];
  }
  EXPECT_TRUE(entry_exists(fx.home() + "/keep"));
  // The names travel together in a single call, so the user authenticates once for the whole list.
  EXPECT_EQ(fx.calls("sudo").size(), 1u);
  const auto items_out = items_of(m);
  // A refused path is reported too: 15 names give 15 results, of which 14 are ok.
  ASSERT_EQ(items_out.size(), names.size());
  size_t ok = 0;
  for (const auto& it : items_out) ok += it.ok ? 1 : 0;
  EXPECT_EQ(ok, names.size() - 1);
  // The bracketed form ends the success lines only; the progress lines mention Touch ID without
  // brackets.
  EXPECT_EQ(count_containing(lines_of(m), "(Touch ID)"), names.size() - 1);
}

// The application is killed while root works on two entries of one folder
// (each pinned, root's removal of each slowed), then root's side stops too:
// nothing was told, and nothing written down but the record made before
// root started. The next start finds both pin folders beside the recorded
// entries, judges each once by what it holds, removes both, and logs one
// line for each; nothing else in the folder changes.
TEST_F(SudoDelete, KilledWhileRootWorksTheNextStartSettlesEachPinFolderOnce) {
  const std::string dir = fx.tree("app");
  for (const char* name : {"r003", "r007"}) {
    write_file(dir + "/" + name + "/sub/f1", "1");
    write_file(dir + "/" + name + "/sub/f2", "2");
  }
  write_file(dir + "/keep", "k");
  // Folder where the slowed rm leaves its marks, which tell the test that root has reached an
  // entry and which process to stop.
  const std::string marks = fx.tree("marks");
  ASSERT_EQ(::mkdir(marks.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fx.tree("tmp").c_str(), 0700), 0);  // root's work folder, left by the killed script
  fx.root_tool("rm", quorsel::test::slowed_root_rm(marks, {"r003", "r007"}, "sub/f1"));

  // The application runs as a separate process so that SIGKILL can end it with no chance to clean
  // up, while the test lives on to play the next start.
  const pid_t app = ::fork();
  if (app == 0) {
    // Set after the fork, so only the child and what it starts see this TMPDIR; the test process
    // keeps its own.
    setenv("TMPDIR", fx.tree("tmp").c_str(), 1);
    // Keeps the harness's standard output out of the test's. execl returns only on failure, and
    // `_exit` then leaves without running the exit handlers copied from the test process.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(QUORSEL_CRASH_HARNESS, QUORSEL_CRASH_HARNESS, "admin", fx.tree().c_str(), (dir + "/r003").c_str(),
            (dir + "/r007").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(app, 0);
  // Kept in a variable and asserted only after the kills: an ASSERT here would return at once and
  // leave the application and the slowed root processes running.
  const bool marked = quorsel::test::root_marked(marks, {"r003", "r007"});
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  for (const char* name : {"r003", "r007"}) quorsel::test::stop_root_on(marks, name);
  ASSERT_TRUE(marked) << "root never came to both entries";

  // Root left each entry, less its f1, in a pin folder of its own; the
  // record names none of them.
  const auto pins = quorsel::test::names_with_prefix(dir, ".quorsel_pin.");
  // One pin folder per entry, since each was being worked on by itself when everything stopped.
  ASSERT_EQ(pins.size(), 2u) << ::testing::PrintToString(names_in(dir));
  const auto records = names_in(quorsel::core::deletion::root_pins::records_dir());
  // One record covers both entries; it is what leads the next start to this folder.
  ASSERT_EQ(records.size(), 1u);

  // Plays the next start in this process and captures its status together with what it logged.
  const auto start = quorsel::test::logged_start();
  EXPECT_EQ(start.status.cleaned, 2u);
  EXPECT_EQ(start.status.failed, 0u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(dir + "/keep"), "k");
  EXPECT_TRUE(names_in(quorsel::core::deletion::root_pins::records_dir()).empty());
  for (const auto& pin : pins) EXPECT_EQ(quorsel::test::lines_naming(start.log, pin), 1u) << pin << "\n" << start.log;
  // The phrase means "kept, left untouched"; it must not appear, as both pin folders were to be
  // removed.
  EXPECT_EQ(start.log.find("保留不动"), std::string::npos) << start.log;
}

TEST_F(SudoDelete, RefusalsComeBeforeAnyPrivilegedCall) {
  // Target of the link refused below. It must survive whole, which the check on `real/inner/file`
  // near the end confirms.
  make_tree(fx.tree("real"));
  ::symlink(fx.tree("real").c_str(), fx.tree("link").c_str());
  // Two command substitutions and three control characters. The files really exist, so the refusal
  // is due to the name and not to a missing path.
  const std::vector<std::string> unsafe = {"$(touch x)", "a`touch x`b", "line\nfeed", "cr\rhere", "tab\there"};
  // A path that cannot be read has no identity for root to compare with.
  std::vector<quorsel::core::deletion::AdminPath> items = {
      {"/", kCat}, {fx.tree("link"), kCat}, {"/etc/passwd", kCat}, {fx.tree("missing"), kCat}};
  for (const auto& n : unsafe) {
    write_file(fx.tree(n), "x");
    items.push_back({fx.tree(n), kCat});
  }
  // Run in Chinese, so the expected texts below are the Chinese ones.
  const auto m = run(items, false);
  ASSERT_TRUE(ends_with_finished(m));
  const auto out = items_of(m);
  ASSERT_EQ(out.size(), items.size());
  // Results keep the order of the input, which lets the checks after the loop go by index: 0 is
  // `/`, 1 the link, 3 the missing path and 4 the first unsafe name.
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_FALSE(out[i].ok);
    EXPECT_EQ(out[i].path, items[i].first);
    EXPECT_TRUE(out[i].line.starts_with("⛔ sudo 删除前被安全校验拦截：")) << out[i].line;
  }
  EXPECT_NE(out[0].line.find("受保护的系统根目录，拒绝删除"), std::string::npos);
  EXPECT_NE(out[1].line.find("路径已变为符号链接"), std::string::npos);
  EXPECT_NE(out[3].line.find("路径无法读取"), std::string::npos);
  EXPECT_NE(out[4].line.find("路径含不安全字符"), std::string::npos);
  EXPECT_EQ(count_containing(lines_of(m), "Touch ID"), 0u);  // no verifying line
  EXPECT_TRUE(fx.calls("sudo").empty());
  // Had a shell evaluated one of the names, `touch x` would have created `x` either in the fixture
  // tree or in the working directory; both are checked.
  EXPECT_FALSE(entry_exists(fx.tree("x")));
  EXPECT_FALSE(entry_exists("x"));
  for (const auto& n : unsafe) EXPECT_TRUE(entry_exists(fx.tree(n)));
  EXPECT_TRUE(entry_exists(fx.tree("real/inner/file")));
  // Each refusal is also written to the log as a failure, though root was never asked.
  EXPECT_EQ(count_containing(log_lines(), " FAIL ["), items.size());
}

// The fake sudo changes the tree after the check and before root acts.
struct SwapCase {
  const char* name;
  const char* before;  // shell command run in the fixture tree
  // Paths relative to the fixture tree that must still exist afterwards: both what was moved away
  // and what took its place.
  std::vector<const char*> survivors;
};

TEST_F(SudoDelete, PathsChangedAfterTheCheckAreLeftAlone) {
  // Each case leaves something at `p/victim` that is not the checked entry. In the first,
  // `../target` resolves from inside `p`, so following the link would reach `target`. In the
  // second, `p` leads to `other`, where a real folder called `victim` waits. In the third the path
  // is an ordinary folder again and only its identity differs, so comparing names or file types
  // would not be enough.
  const std::vector<SwapCase> cases = {
      {"final component swapped for a link", "mv p/victim moved && ln -s ../target p/victim",
       {"target/inner/file", "moved/inner/file"}},
      {"parent swapped for a link", "mv p p_old && ln -s other p", {"other/victim/inner/file", "p_old/victim/inner/file"}},
      {"entry replaced by another folder", "mv p/victim moved && mkdir p/victim && echo n > p/victim/new",
       {"p/victim/new", "moved/inner/file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree per case, because the commands rename and replace entries that the next case needs in
    // their first state.
    quorsel::test::PrivilegedFixture local;
    make_tree(local.tree("p/victim"));
    make_tree(local.tree("target"));
    make_tree(local.tree("other/victim"));
    // The commands use relative paths, hence the `cd`. It must be set before the start, since the
    // deletion thread may reach sudo at any moment after it.
    setenv("FAKE_SUDO_BEFORE", ("cd '" + local.tree() + "' && " + c.before).c_str(), 1);
    std::optional<quorsel::core::deletion::DeleteReceiver> slot;
    ASSERT_TRUE(privileged::start_sudo_delete_touchid({{local.tree("p/victim"), kCat}}, true, slot,
                                               std::make_shared<std::atomic<bool>>(false)));
    const auto m = drain(slot);
    // Cleared only after the drain, when sudo has been called, and before the next case so that
    // its tree is not changed by this command.
    unsetenv("FAKE_SUDO_BEFORE");
    for (const char* s : c.survivors) EXPECT_TRUE(entry_exists(local.tree(s))) << s;
    const auto out = items_of(m);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].ok);
    EXPECT_NE(out[0].line.find("path changed after the safety check"), std::string::npos) << out[0].line;
  }
}

TEST_F(SudoDelete, FiveHundredPathsMakeOneSudoCall) {
  std::vector<quorsel::core::deletion::AdminPath> items;
  for (int i = 0; i < 500; ++i) {
    const std::string p = fx.tree("many/d" + std::to_string(i));
    write_file(p, "x");
    items.push_back({p, kCat});
  }
  write_file(fx.tree("many/keep"), "k");
  const auto m = run(items);
  // A long list of short paths still fits the argument budget, so it must not cost more than one
  // authentication.
  EXPECT_EQ(fx.calls("sudo").size(), 1u);
  EXPECT_EQ(names_in(fx.tree("many")), (std::vector<std::string>{"keep"}));
  const auto out = items_of(m);
  ASSERT_EQ(out.size(), 500u);
  for (const auto& it : out) EXPECT_TRUE(it.ok) << it.line;
}

// Paths below a deep folder: each takes about 3.3 KB of sudo's arguments, so
// 100 of them need more than one run.
std::vector<quorsel::core::deletion::AdminPath> deep_items(const quorsel::test::PrivilegedFixture& fx, int count) {
  // Sixteen levels of 201 bytes, slash included, add 3216 bytes to the tree's own path. Each name
  // stays below the usual limit of 255 bytes and the whole path below 4096, so the files can still
  // be created.
  std::string dir = fx.tree();
  for (int level = 0; level < 16; ++level) dir += "/" + std::string(200, static_cast<char>('a' + level));
  std::vector<quorsel::core::deletion::AdminPath> items;
  for (int i = 0; i < count; ++i) {
    write_file(dir + "/f" + std::to_string(i), "x");
    items.push_back({dir + "/f" + std::to_string(i), kCat});
  }
  return items;
}

TEST_F(SudoDelete, LongListsTakeSeveralRunsAndKeepTheirOrder) {
  const auto items = deep_items(fx, 100);
  // Asks the fake sudo to note, for each call, the number of its arguments and the bytes they take
  // when joined.
  setenv("FAKE_SUDO_ARGS", fx.tree("sudo-args").c_str(), 1);
  const auto m = run(items);
  std::istringstream in(read_file(fx.tree("sudo-args")));
  // The byte count is turned back into what exec needs: less the `argc - 1` joining spaces, plus
  // 13 for `/usr/bin/sudo`, plus a NUL and a pointer for each of the `argc + 1` strings. The path
  // count follows from `argc`: 11 arguments are 3 fixed ones and 8 others, thus (11 - 3) / 4 = 2
  // paths.
  size_t runs = 0, paths = 0;
  for (size_t argc, bytes; in >> argc >> bytes; ++runs) {
    // What the system counts: every argument with its NUL and pointer,
    // "/usr/bin/sudo" included ("$*" joined them with spaces).
    EXPECT_LE(bytes - (argc - 1) + 13 + (argc + 1) * (1 + sizeof(char*)), privileged::kSudoArgBudget);
    paths += (argc - 3) / 4;  // /bin/bash -s --, then four per path
  }
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(paths, items.size());
  const auto out = items_of(m);
  ASSERT_EQ(out.size(), items.size());
  // Order must hold across the border between the two runs, not just within one.
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].path, items[i].first);
    EXPECT_TRUE(out[i].ok) << out[i].line;
    EXPECT_FALSE(entry_exists(items[i].first));
  }
}

TEST_F(SudoDelete, StopBetweenRunsStartsNoFurtherRun) {
  // Enough to need a second run, so that there is one left for the stop to prevent. In the
  // replaced `stat`, mkdir succeeds for one caller only; that one waits for `go`, and later calls
  // pass straight through to the real tool.
  const auto items = deep_items(fx, 100);
  // The first run's re-check waits until the test has asked to stop.
  fx.root_tool("stat", "if mkdir \"" + fx.tree("started") + "\" 2>/dev/null; then\n"
                       "  while [ ! -e \"" + fx.tree("go") + "\" ]; do sleep 0.05; done\n"
                       "fi\n"
                       "exec /usr/bin/stat \"$@\"");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<quorsel::core::deletion::DeleteReceiver> slot;
  ASSERT_TRUE(privileged::start_sudo_delete_touchid(items, true, slot, stop));
  // Waits at most 1500 times 20 ms, about 30 seconds, for the first run to be under way.
  for (int i = 0; i < 1500 && !entry_exists(fx.tree("started")); ++i) ::usleep(20000);
  ASSERT_TRUE(entry_exists(fx.tree("started")));
  // The flag goes up before `go` is written. The other way round, the first run could end and the
  // second begin before the stop was seen.
  stop->store(true);
  write_file(fx.tree("go"), "");
  const auto m = drain(slot);
  EXPECT_EQ(fx.calls("sudo").size(), 1u);
  const auto out = items_of(m);
  ASSERT_GT(out.size(), 0u);
  // Paths of the run that never started get no result at all, neither ok nor failed, so the list
  // is shorter than the input.
  ASSERT_LT(out.size(), items.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].path, items[i].first);
    EXPECT_TRUE(out[i].ok) << out[i].line;
  }
  // The last path belongs to the second run, so it shows that the remaining entries were kept.
  EXPECT_TRUE(entry_exists(items.back().first));
  EXPECT_EQ(lines_of(m).back(), "Deletion stopped; unprocessed items were kept");
  EXPECT_TRUE(ends_with_finished(m));
}

TEST_F(SudoDelete, RootRemovesAtMostSixteenAtATime) {
  // An rm that records how many of its kind run at once.
  const std::string gauge = fx.tree("gauge");
  ::mkdir(gauge.c_str(), 0755);
  // Each rm puts a file named after its process ID into the gauge folder, counts the files there,
  // and appends the count to `gauge.max`. The 0.2 second sleep makes processes overlap long enough
  // to be counted together; then it takes its file away and becomes the real rm.
  fx.root_tool("rm", "touch \"" + gauge + "/$$\"; n=$(ls \"" + gauge + "\" | wc -l); echo $n >> \"" + gauge +
                         ".max\"; sleep 0.2; /bin/rm -f \"" + gauge + "/$$\"; exec /bin/rm \"$@\"");
  std::vector<quorsel::core::deletion::AdminPath> items;
  for (int i = 0; i < 40; ++i) {
    write_file(fx.tree("par/f" + std::to_string(i)), "x");
    items.push_back({fx.tree("par/f" + std::to_string(i)), kCat});
  }
  run(items);
  EXPECT_TRUE(names_in(fx.tree("par")).empty());
  int max = 0;
  std::istringstream in(read_file(gauge + ".max"));
  for (int v; in >> v;) max = std::max(max, v);
  EXPECT_LE(max, 16);
  // Guards the other side: a count that never rose above 1 would mean the removals ran one after
  // another, and the upper limit would prove nothing.
  EXPECT_GT(max, 1);
}

TEST_F(SudoDelete, CancelledTouchIdFailsEveryPath) {
  make_tree(fx.tree("a"));
  make_tree(fx.tree("b"));
  setenv("FAKE_SUDO", "cancel", 1);
  const auto m = run({{fx.tree("a"), kCat}, {fx.tree("b"), kCat}});
  const auto lines = lines_of(m);
  // Two kinds of line are expected: one notice for the whole run, told apart by its padlock, and
  // one failure for each path.
  EXPECT_EQ(count_containing(lines, "🔒 Touch ID cancelled"), 1u);
  EXPECT_EQ(count_containing(lines, "✗ Touch ID cancelled: " + fx.tree("a")), 1u);
  EXPECT_EQ(count_containing(lines, "✗ Touch ID cancelled: " + fx.tree("b")), 1u);
  EXPECT_TRUE(entry_exists(fx.tree("a/inner/file")));
  EXPECT_NE(delete_log().find("FAIL [开发缓存] path=" + fx.tree("b") + " error=Touch ID cancelled"), std::string::npos);
}

TEST_F(SudoDelete, RefusedAuthenticationLeavesPathsStillThere) {
  write_file(fx.tree("f"), "x");
  // Unlike `cancel`, this ends without the cancelled wording, so the failure is reported from the
  // entry still being there.
  setenv("FAKE_SUDO", "refuse", 1);
  const auto out = items_of(run({{fx.tree("f"), kCat}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].line, "✗ Delete failed: " + fx.tree("f") + " - Still exists after admin deletion");
}

TEST_F(SudoDelete, WhatRmPrintsDecidesTheFailure) {
  struct Case {
    // `rm` is the body of the replaced tool, `ls` the listing it is judged against, and `want` the
    // start of the result line up to the path.
    const char* rm;
    const char* ls;
    std::string want;
  };
  // The first two cases print the same rm error and differ only in the listing: a `deny delete`
  // rule turns the SIP message into the ACL one. The fourth exits with 0 but removes nothing and
  // must still fail, so the exit status alone is not taken as success.
  const std::vector<Case> cases = {
      {"echo 'rm: ./f: Operation not permitted'; exit 1", "", "🔒 SIP protection, cannot delete: "},
      {"echo 'rm: ./f: Operation not permitted'; exit 1", " 0: group:everyone deny delete\n",
       "🔒 System protection (ACL rule forbids deletion, no privilege can remove it): "},
      {"echo 'rm: ./f: Device busy'; exit 1", "", "✗ Delete failed: "},
      {"exit 0", "", "✗ Delete failed: "},
      // What rm prints inside a path's section never cancels the run.
      {"echo \"removed './cancelled.txt' (cancelled)\"; exec /bin/rm \"$@\"", "", "✓ Deleted [开发缓存] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rm);
    // Made anew in each round, so a case does not depend on whether the one before it removed the
    // file.
    write_file(fx.tree("f"), "x");
    fx.root_tool("rm", c.rm);
    setenv("FAKE_LS_OUTPUT", c.ls, 1);
    const auto out = items_of(run({{fx.tree("f"), kCat}}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].line.starts_with(c.want + fx.tree("f"))) << out[0].line;
  }
}

TEST_F(SudoDelete, FailedMktempStopsTheScript) {
  write_file(fx.tree("f"), "x");
  // Without a work folder the script must give up before it touches the entry, and the path must
  // still be reported as failed.
  fx.root_tool("mktemp", "exit 1");
  const auto out = items_of(run({{fx.tree("f"), kCat}}));
  EXPECT_TRUE(entry_exists(fx.tree("f")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].ok);
}

// Root removes; it never hands anything to the user on the way, not even
// through a hard link to a file elsewhere.
TEST_F(SudoDelete, RootChangesNoOwnerAndNoMode) {
  make_tree(fx.tree("t"));
  write_file(fx.tree("outside"), "o");
  ASSERT_EQ(::chmod(fx.tree("outside").c_str(), 0600), 0);
  // Both names share one inode, so a change of owner or mode made through `t/hard` would show on
  // `outside`, which lies beyond the tree being deleted.
  ASSERT_EQ(::link(fx.tree("outside").c_str(), fx.tree("t/hard").c_str()), 0);
  // The replacements only write down that they were called. An empty log at the end therefore
  // means that root used none of the three.
  for (const char* tool : {"chown", "chmod", "find"}) {
    fx.root_tool(tool, std::string("echo ") + tool + " \"$*\" >> \"" + fx.tree("root-tools.log") + "\"");
  }
  // The quote would unbalance a shell command into which the user name was pasted.
  setenv("USER", "o'brien", 1);
  const auto out = items_of(run({{fx.tree("t"), kCat}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok) << out[0].line;
  EXPECT_FALSE(entry_exists(fx.tree("t")));
  EXPECT_EQ(read_file(fx.tree("root-tools.log")), "");
  struct stat st {};
  // Removing the tree takes away one link only; the file must remain with its mode, owner and
  // contents.
  ASSERT_EQ(::stat(fx.tree("outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(read_file(fx.tree("outside")), "o");
}

// An immutable entry cannot be moved aside: root clears the entry's own flag
// (it is still the recorded one) and moves it, then clears the tree's flags
// in the pinned copy and removes it. Here `chattr -i` stands in for
// `chflags nouchg`.
TEST_F(SudoDelete, ImmutableEntriesAreClearedThenRemoved) {
  make_tree(fx.tree("locked"));
  const std::string flagged[] = {fx.tree("locked/inner/file"), fx.tree("locked")};
  struct Unlock {
    // Points at `flagged`, whose second element is the top folder; the recursive clear from there
    // reaches the file inside as well.
    const std::string* paths;
    // Runs on every way out of the test, the skip and failed assertions included. Entries still
    // immutable could not be removed when the fixture's tree is cleaned up. After a successful
    // deletion there is nothing left to clear, and the result is ignored.
    ~Unlock() { quorsel::core::base::process::run({"/usr/bin/chattr", "-R", "-i", paths[1]}); }
  } unlock{flagged};
  for (const auto& p : flagged) {
    // Setting the flag needs both the privilege and a file system that supports it, so a failure
    // here skips the test instead of failing it.
    if (!quorsel::core::base::process::run({"/usr/bin/chattr", "+i", p}).success()) {
      GTEST_SKIP() << "this file system has no immutable flag";
    }
  }
  // Logs the arguments as given, then translates them. After `-R` or `-h` is shifted off, `$1` is
  // `nouchg` and `$2` the path, so `-R nouchg ./locked` becomes `chattr -R -i ./locked`.
  fx.root_tool("chflags", "echo \"$*\" >> \"" + fx.tree("chflags.log") + "\"\n"
                          "rec=\ncase $1 in -R) rec=-R; shift ;; -h) shift ;; esac\n"
                          "exec /usr/bin/chattr $rec -i \"$2\"");
  const auto out = items_of(run({{fx.tree("locked"), kCat}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok) << out[0].line;
  EXPECT_FALSE(entry_exists(fx.tree("locked")));
  // Both the order and the paths matter: `../locked` is the entry in its original place, seen from
  // the pin folder and cleared without recursion, and `./locked` is the same entry after the move,
  // cleared with its contents.
  EXPECT_EQ(read_file(fx.tree("chflags.log")), "-h nouchg ../locked\n-R nouchg ./locked\n");
}

TEST_F(SudoDelete, StopFlagSetBeforeTheThreadStarts) {
  write_file(fx.tree("f"), "x");
  const auto m = run({{fx.tree("f"), kCat}}, true, std::make_shared<std::atomic<bool>>(true));
  // The stop notice is the only line: no request to authenticate comes before it, and the closing
  // message is still sent so that the reader does not wait forever.
  EXPECT_EQ(lines_of(m), (std::vector<std::string>{"Deletion stopped; unprocessed items were kept"}));
  EXPECT_TRUE(ends_with_finished(m));
  EXPECT_TRUE(fx.calls("sudo").empty());
}

TEST_F(SudoDelete, SudoThatCannotStartFailsEveryPath) {
  write_file(fx.tree("f"), "x");
  // Points the sudo path at a file that does not exist, so starting the process itself fails and
  // no script output comes back to parse.
  quorsel::core::base::process::set_tool("/usr/bin/sudo", fx.tree("no-such-sudo"));
  const auto out = items_of(run({{fx.tree("f"), kCat}}));
  ASSERT_EQ(out.size(), 1u);
  // The reason after the dash is left open; only the text up to it is compared.
  EXPECT_TRUE(out[0].line.starts_with("✗ Cannot start sudo: " + fx.tree("f") + " - ")) << out[0].line;
}

TEST_F(SudoDelete, MessageOrderOfAFullRun) {
  write_file(fx.tree("gone-already"), "x");
  // The file is written and then unlinked, so this path is missing when the check looks at it.
  const std::string gone = fx.tree("gone-already");
  ::unlink(gone.c_str());
  write_file(fx.tree("f"), "x");
  write_file(fx.tree("g"), "x");
  // `gone` stands between `f` and `g` on purpose: refusals come out first, whatever their place in
  // the input, and the two accepted paths follow in their own order.
  const auto m = run({{"/", kCat}, {fx.tree("f"), kCat}, {gone, kCat}, {fx.tree("g"), kCat}});
  const std::vector<std::string> want = {
      "⛔ Blocked by safety check before sudo deletion: / — Protected system root — deletion refused:",
      "⛔ Blocked by safety check before sudo deletion: " + gone +
          " — Blocked before sudo deletion (path cannot be read):",
      "Touch ID verifying, please authenticate...",
      "🔄 Preparing sudo deletion for 2 residual items...",
      "⏳ Waiting for Touch ID authorization to execute xcrun...",
      "✅ sudo deletion completed, parsing results...",
      "✓ Deleted [开发缓存] " + fx.tree("f") + " (Touch ID)",
      "✓ Deleted [开发缓存] " + fx.tree("g") + " (Touch ID)",
  };
  // The whole list is compared, so an added, missing or reordered line fails the test. The "2
  // residual items" counts the accepted paths, not the four handed in.
  EXPECT_EQ(lines_of(m), want);
  EXPECT_TRUE(ends_with_finished(m));
}

TEST(SudoScriptOutput, SectionsKeepWhatRootPrintedApart) {
  // The nonce that genuine markers carry; lines marked `zzz` stand for text that merely looks like
  // a marker.
  const std::string n = "abc";
  const std::string text =
      ">QUORSEL_BEGIN:abc:0\n"
      "rm: cannot remove './cancelled.txt': Operation not permitted\r\n"
      "\n"
      ">QUORSEL_BEGIN:zzz:1\n"  // a forged marker (wrong nonce) stays inside
      ">QUORSEL_PINNED:zzz:0:.quorsel_pin.BBBBBBBBBB\n"
      ">QUORSEL_EXIT:abc:0:1\n"
      "stray line\n"
      ">QUORSEL_PINNED:abc:1:.quorsel_pin.AAAAAAAAAA\n"
      ">QUORSEL_BEGIN:abc:1\n"
      ">QUORSEL_EXIT:abc:1:changed\n";
  // Section 0 runs from its BEGIN to its EXIT. Within it the carriage return and the blank line
  // are dropped, while the `zzz` lines are kept as plain text. The genuine PINNED line for path 1
  // arrives before that path's BEGIN and must still be assigned to it.
  const auto out = privileged::parse_script_output(text, n);
  ASSERT_NE(out.find(0), nullptr);
  EXPECT_EQ(out.find(0)->text,
            "rm: cannot remove './cancelled.txt': Operation not permitted\n>QUORSEL_BEGIN:zzz:1\n"
            ">QUORSEL_PINNED:zzz:0:.quorsel_pin.BBBBBBBBBB\n");
  EXPECT_EQ(out.pinned_of(0), "");
  EXPECT_EQ(out.pinned_of(1), ".quorsel_pin.AAAAAAAAAA");
  EXPECT_EQ(out.find(0)->status, "1");
  EXPECT_EQ(out.find(1)->status, "changed");
  // Text after one section's EXIT and before the next BEGIN belongs to no path.
  EXPECT_EQ(out.outside, (std::vector<std::string>{"stray line"}));
  EXPECT_FALSE(privileged::output_says_cancelled(out));  // a file named cancelled.txt cancels nothing
  // This text has no sections, so the word stands outside them and does count as a cancellation.
  EXPECT_TRUE(privileged::output_says_cancelled(privileged::parse_script_output("sudo: authentication canceled\n", n)));
}

// The re-check script tells apart, per path, what root removed and what was
// no longer there when it came; a changed path gets no mark and fails the
// run. Run here directly (as whoever runs the tests), one path of each kind.
TEST(RecheckScript, MarksRemovedAndGoneApart) {
  quorsel::test::PrivilegedFixture fx;
  make_tree(fx.tree("d/removed"));
  make_tree(fx.tree("d/changed"));
  write_file(fx.tree("d/keep"), "k");
  struct Case {
    // Entry name inside `d`, used for the path, the recorded name and the messages of failed
    // assertions.
    const char* name;
    bool real_id;  // the identity recorded is the entry's own
  };
  const Case cases[] = {{"removed", true}, {"gone", true}, {"changed", false}};
  // It has to exist while the loop below takes its identity, and is unlinked only after that.
  write_file(fx.tree("d/gone"), "g");
  std::vector<privileged::PinnedPath> items;
  for (const Case& c : cases) {
    struct stat st {};
    // lstat and not stat, so that the identity is that of the entry itself even if it were a link.
    ASSERT_EQ(::lstat(fx.tree(std::string("d/") + c.name).c_str(), &st), 0) << c.name;
    privileged::PinnedPath p;
    p.path = fx.tree(std::string("d/") + c.name);
    // The parent is recorded with its links resolved, while `path` keeps the spelling the test
    // uses.
    p.parent = std::filesystem::canonical(fx.tree("d")).string();
    p.name = c.name;
    // For `changed` the inode number is off by one, say 501 recorded for an entry that has 500.
    // That gives the effect of a replaced entry without having to replace it.
    p.id = quorsel::core::deletion::Identity{static_cast<uint64_t>(st.st_dev),
                                             static_cast<uint64_t>(st.st_ino) + (c.real_id ? 0 : 1)};
    items.push_back(p);
  }
  ASSERT_EQ(::unlink(fx.tree("d/gone").c_str()), 0);  // gone after its identity was taken
  // With `bash -c`, the word after the script becomes `$0`; without `quorsel` there, the first
  // real argument would be swallowed and the rest shifted by one.
  std::vector<std::string> argv{"/bin/bash", "-c", privileged::recheck_remove_script(), "quorsel"};
  for (auto& a : privileged::recheck_remove_args(items)) argv.push_back(std::move(a));
  const auto out = quorsel::core::base::process::run(argv);
  ASSERT_TRUE(out.started());
  EXPECT_EQ(out.exit_code, 1);  // the changed path was not removed
  std::vector<std::string> lines;
  std::istringstream in(out.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto marks = privileged::recheck_marks(lines);
  // Root named the folder it pinned the removed path in, as it made it.
  const std::string pin = marks.pinned_of(0);
  EXPECT_TRUE(quorsel::core::deletion::root_pins::is_pin_name(pin)) << pin;
  // Every path is announced by TRIED before its outcome. PINNED comes before DONE, so the folder's
  // name is known even if the run ends in between. The gone path gets no pin folder, and the
  // mismatch is reported with status 200.
  EXPECT_EQ(lines, (std::vector<std::string>{"QUORSEL_RECHECK_TRIED:0", "QUORSEL_RECHECK_PINNED:0:" + pin,
                                             "QUORSEL_RECHECK_DONE:0", "QUORSEL_RECHECK_TRIED:1",
                                             "QUORSEL_RECHECK_GONE:1", "QUORSEL_RECHECK_TRIED:2",
                                             "QUORSEL_RECHECK_FAILED:2:200"}));
  EXPECT_EQ(marks.pinned_of(1), "");
  EXPECT_EQ(marks.pinned_of(2), "");
  EXPECT_EQ(marks.done, std::vector<size_t>{0});
  EXPECT_EQ(marks.gone, std::vector<size_t>{1});
  EXPECT_EQ(marks.tried, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(marks.failed_status(2), "200");
  EXPECT_EQ(marks.failed_status(0), "");
  // The pin folder is gone as well, so a finished removal leaves nothing of its own behind.
  EXPECT_EQ(names_in(fx.tree("d")), (std::vector<std::string>{"changed", "keep"}));
}

TEST(RecheckScript, MarksAreReadOnlyWhenWhole) {
  // Those to be ignored are a mark without a number, digits followed by a letter or a space, a
  // mark not at the start of its line, and a ten-digit number.
  const std::vector<std::string> output{
      "QUORSEL_RECHECK_DONE:0", "QUORSEL_RECHECK_GONE:12", "QUORSEL_RECHECK_DONE:", "QUORSEL_RECHECK_GONE:1x",
      "xQUORSEL_RECHECK_DONE:3", "QUORSEL_RECHECK_DONE:4 ", "QUORSEL_RECHECK_GONE:1234567890", "QUORSEL_RECHECK_DONE:7",
      // What root printed on a path never marks one.
      "QUORSEL_RECHECK_SAID:3:QUORSEL_RECHECK_DONE:5", "QUORSEL_RECHECK_SAID:3:rm: x: Operation not permitted",
      "QUORSEL_RECHECK_SAID:x:QUORSEL_RECHECK_GONE:6", "QUORSEL_RECHECK_FAILED:3:1", "QUORSEL_RECHECK_FAILED:4"};
  const auto marks = privileged::recheck_marks(output);
  EXPECT_EQ(marks.done, (std::vector<size_t>{0, 7}));
  EXPECT_EQ(marks.gone, std::vector<size_t>{12});
  // Everything after the second colon is kept as text, even when it looks like a mark itself;
  // hence 5 is missing from `done`. The SAID line whose index is `x` is dropped, so 6 is not in
  // `gone` either.
  EXPECT_EQ(marks.said_of(3), "QUORSEL_RECHECK_DONE:5\nrm: x: Operation not permitted\n");
  EXPECT_EQ(marks.failed_status(3), "1");
  // A FAILED mark without a status field gives the empty string, the same as no mark.
  EXPECT_EQ(marks.failed_status(4), "");
}

// Every run's argument vector stays within the budget; the runs cover the
// list once, in order, and each but the last is as long as the budget lets
// it be.
TEST(SudoRuns, TwelveThousandPathsSplitBelowTheArgumentLimit) {
  // Plain values are enough here: the splitter works on the strings alone, and none of these paths
  // has to exist.
  std::vector<privileged::PinnedPath> items;
  for (size_t i = 0; i < 12000; ++i) {
    const std::string parent = "/Users/someone/Library/Caches/com.example.tool-" + std::to_string(i % 97) + "/data";
    items.push_back({parent + "/entry" + std::to_string(i), kCat, parent, "entry" + std::to_string(i),
                     quorsel::core::deletion::Identity{64769, 1000000 + i}});
  }
  // Builds the real argument vector for the half-open range from `b` to `e`, so the sizes checked
  // are those that sudo would be given.
  auto argv_of = [&](size_t b, size_t e) { return privileged::touchid_sudo_argv(std::span(items).subspan(b, e - b)); };
  const auto runs = privileged::touchid_runs(items);
  ASSERT_GT(runs.size(), 1u);
  size_t next = 0;
  for (const auto& [b, e] : runs) {
    // Each run begins where the last one ended and is not empty; with the final check on `next`,
    // that rules out gaps, overlaps and lost paths.
    ASSERT_EQ(b, next);
    ASSERT_LT(b, e);
    EXPECT_LE(privileged::argv_bytes(argv_of(b, e)), privileged::kSudoArgBudget);
    if (e < items.size()) {
      // One more path would have gone over the budget, so no run ends early and asks for an
      // authentication that could be spared.
      EXPECT_GT(privileged::argv_bytes(argv_of(b, e + 1)), privileged::kSudoArgBudget);
    }
    next = e;
  }
  // Below, a budget of 10 bytes is too small for even one path. Three paths then give three runs
  // of one, where a splitter that insisted on the budget would never get ahead.
  EXPECT_EQ(next, items.size());
  // A path larger than the budget still gets a run, of its own.
  EXPECT_EQ(privileged::touchid_runs(std::vector<privileged::PinnedPath>(items.begin(), items.begin() + 3), 10),
            (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(PrivateTempFile, ExclusivePrivateAndUnpredictable) {
  quorsel::test::TempDir tmp;
  // The helpers create their files in the folder named by TMPDIR, which the pattern below relies
  // on.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto a = privileged::create_private_temp_file("quorsel_x", "log");
  // Same prefix and extension as the first, while that one still exists; the names must differ
  // through their random part.
  auto b = privileged::create_private_temp_file("quorsel_x", "log");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(std::regex_match(a->path, std::regex(tmp.path() + "/quorsel_x_[0-9a-f]{32}\\.log")));
  struct stat st {};
  ASSERT_EQ(::lstat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Close-on-exec keeps programs started later from inheriting the open file.
  EXPECT_TRUE(::fcntl(a->fd.get(), F_GETFD) & FD_CLOEXEC);

  const auto w = privileged::write_private_temp_file("quorsel_y", "sh", "contents");
  ASSERT_TRUE(w);
  EXPECT_EQ(read_file(*w), "contents");

  // With a folder that does not exist both helpers report failure and do not fall back to another
  // place.
  setenv("TMPDIR", tmp.sub("missing").c_str(), 1);
  EXPECT_FALSE(privileged::create_private_temp_file("quorsel_x", "log"));
  EXPECT_FALSE(privileged::write_private_temp_file("quorsel_x", "log", "c"));
  // The temporary folder ends with this test, so the variable must not go on pointing into it.
  unsetenv("TMPDIR");
}

}  // namespace
