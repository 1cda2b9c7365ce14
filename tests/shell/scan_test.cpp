// The command "scan": its roads and events, scanners under deadlines, and the
// real table's duplicate finder below the home's caches.

#include "shell/commands/scan.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/listed.hpp"
#include "shell/commands/app_cache_segments.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/scan_events.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
using namespace std::chrono_literals;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::ScanEvents;
using P = ScanEvents::Progress;

namespace {

// Only the path tells one fake finding from another, so the tests compare answers by path; the
// remaining fields keep their defaults.
ScanItem item(std::string path) {
  ScanItem i;
  i.path = std::move(path);
  i.recommend = Recommend::Advanced;
  return i;
}

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa". The log tests need the number, since a mere find would let a warning printed
// twice pass.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fake scanners; the application caches answer two unfinished segments.
cmd::ScanSetup fake_setup() {
  cmd::ScanSetup setup;
  // Each row gives a name, a deadline and the function to run. The application caches have no row,
  // as they come through the separate app_cache hook. A run of "all" reaches only dev_cache,
  // app_cache and app_data, so the slow and failing rows can stand here without disturbing it.
  setup.scanners = {
      {"dev_cache", 60s, [] { return std::vector<ScanItem>{item("/dev")}; }},
      {"app_data", 60s, [] { return std::vector<ScanItem>{item("/data")}; }},
      {"slow", 50ms,
       [] {
         // Two seconds against a deadline of 50 ms leaves a wide margin, so "/late" misses the
         // answer even on a busy machine.
         std::this_thread::sleep_for(2s);
         return std::vector<ScanItem>{item("/late")};
       }},
      {"boom", 3600s, []() -> std::vector<ScanItem> { throw std::runtime_error("scanner fault"); }},
      // A finder that lists only its largest: two more files of 900 bytes in all.
      {"capped", 60s, [] { return cmd::Findings{{item("/big")}, {2, 900}}; }},
  };
  // The path shows which way the hook was called: "/rescan" when a filter was handed on, "/cache"
  // when there was none. Both answers are partial and name the same two segments.
  setup.app_cache = [](const std::optional<std::vector<std::string>>& filter) {
    cmd::ScanOutcome o{{item(filter ? "/rescan" : "/cache")}, {"logs", "im_containers"}, true};
    return o;
  };
  return setup;
}

// What one run leaves behind for comparison: the paths answered, the progress and module events in
// the order sent, and all that went to stderr.
struct ScanRun {
  std::vector<std::string> items;
  std::vector<P> progress;
  std::vector<nlohmann::json> modules;
  std::string log;
};

// For runs that are expected to return. An exception from run_scan would skip the end of the
// capture, and googletest allows only one stderr capture at a time, so the throwing case below
// calls run_scan directly.
ScanRun run(const std::string& scope, const std::optional<std::vector<std::string>>& only,
            const cmd::ScanSetup& setup = fake_setup()) {
  auto events = std::make_shared<ScanEvents>();
  testing::internal::CaptureStderr();
  const auto items = cmd::run_scan(cmd::AppHandle(events), scope, only, setup);
  // The capture is read after run_scan has returned, so the log covers the whole run.
  ScanRun r{{}, events->progress(), events->modules(), testing::internal::GetCapturedStderr()};
  for (const auto& i : items) r.items.push_back(i.path);
  return r;
}

class Scan : public ::testing::Test {
 protected:
  quorsel::test::TempHome home;  // the size cache is written below it
};

TEST_F(Scan, RoadsAndTheirEvents) {
  const P prepare_xyz{"xyz", "准备扫描", 2}, done{"done", "完成", 100};
  const P rescan{"app_cache", "正在补扫未完成的段", 30};
  // Segments through the real runner, none of which the filter names.
  cmd::ScanSetup unknown_only = fake_setup();
  // Here the real run_segments does the filtering. The filter "LOGS" must not match the segment
  // "logs", which shows that names are compared with their case; with no segment run, the result
  // is empty yet complete, hence "partial":false in the expected event.
  unknown_only.app_cache = [](const std::optional<std::vector<std::string>>& filter) {
    const std::vector<cmd::Segment> table = {{"logs", [] { return std::vector<ScanItem>{item("/logs")}; }}};
    return cmd::run_segments(table, filter, cmd::SegmentLimits{});
  };
  struct Case {
    std::string scope;
    std::optional<std::vector<std::string>> only;
    std::vector<P> progress;
    std::vector<std::string> items;
    std::string module;  // the rescan's "scan-module", or empty for none
    // Null means the shared fakes. The setup pointed to is a local declared before the table, so
    // it outlives every case.
    const cmd::ScanSetup* setup = nullptr;
  };
  const cmd::ScanSetup fakes = fake_setup();
  // An unknown scope still sends its opening and closing progress and answers nothing. "all" ends
  // with two "done" events. A rescan opens at 30 instead of 2, and its module event carries scope
  // "all" and an empty item list even where the answer itself holds "/rescan".
  const std::vector<Case> cases = {
      {"xyz", std::nullopt, {prepare_xyz, done}, {}, ""},
      {"xyz", std::vector<std::string>{}, {prepare_xyz, done}, {}, ""},
      {"dev_cache", std::nullopt, {{"dev_cache", "准备扫描", 2}, done}, {"/dev"}, ""},
      {"all",
       std::nullopt,
       {{"all", "准备扫描", 2},
        {"dev_cache", "开发者缓存", 20},
        {"app_cache", "应用缓存", 55},
        {"app_data", "应用数据与残留", 85},
        done,
        done},
       {"/dev", "/cache", "/data"},
       ""},
      // A non-empty filter wins over any scope.
      {"full",
       std::vector<std::string>{"logs"},
       {rescan, done},
       {"/rescan"},
       R"({"scope":"all","status":"done","items":[],"partial":true,"partial_segments":["logs","im_containers"]})"},
      {"full",
       std::vector<std::string>{"LOGS", "nope"},
       {rescan, done},
       {},
       R"({"scope":"all","status":"done","items":[],"partial":false,"partial_segments":[]})",
       &unknown_only},
  };
  for (const auto& c : cases) {
    const std::string what = c.scope + (c.only ? " with a filter" : "");
    const ScanRun r = run(c.scope, c.only, c.setup ? *c.setup : fakes);
    EXPECT_EQ(r.progress, c.progress) << what;
    EXPECT_EQ(r.items, c.items) << what;
    if (c.module.empty()) {
      EXPECT_TRUE(r.modules.empty()) << what;
    } else {
      // This must be an ASSERT: the next line indexes the first element.
      ASSERT_EQ(r.modules.size(), 1u) << what;
      // Parsed values are compared, so the order of keys in the text does not matter.
      EXPECT_EQ(r.modules[0], nlohmann::json::parse(c.module)) << what;
    }
    EXPECT_EQ(r.log.find("WARN"), std::string::npos) << what << ": " << r.log;
  }
}

// A scope whose finder lists only its largest findings tells the page what
// it left out, before the answer; others, and a scanner that overran, tell
// nothing.
TEST_F(Scan, ACappedScopeTellsWhatItLeftOut) {
  for (const std::string scope : {"capped", "dev_cache", "slow"}) {
    auto events = std::make_shared<ScanEvents>();
    // The slow scope logs a warning; the capture keeps it out of the test's output and its text is
    // dropped.
    testing::internal::CaptureStderr();
    const auto items = cmd::run_scan(cmd::AppHandle(events), scope, std::nullopt, fake_setup());
    testing::internal::GetCapturedStderr();
    std::vector<nlohmann::json> unlisted;
    for (const auto& e : events->all()) {
      if (e.name == "scan-unlisted") unlisted.push_back(e.payload);
    }
    if (scope == "capped") {
      EXPECT_EQ(items.size(), 1u);
      // The fake's {2, 900} is count first, then bytes. The single item answered is not part of
      // that count.
      EXPECT_EQ(unlisted, (std::vector<nlohmann::json>{{{"bytes", 900}, {"count", 2}, {"scope", "capped"}}}));
    } else {
      EXPECT_TRUE(unlisted.empty()) << scope;
    }
  }
}

TEST_F(Scan, ScannersUnderDeadlines) {
  const auto setup = fake_setup();
  testing::internal::CaptureStderr();
  const auto slow = cmd::run_scanner("slow", setup);
  const auto boom = cmd::run_scanner("boom", setup);  // answers at once, not after its hour
  const auto unknown = cmd::run_scanner("nothing", setup);
  const auto dev = cmd::run_scanner("dev_cache", setup);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(slow.items.empty());
  // An empty list alone does not say why it is empty: partial is true for a scanner that overran
  // or threw, and false for a name the table does not hold.
  EXPECT_TRUE(slow.partial);
  EXPECT_TRUE(boom.items.empty());
  EXPECT_TRUE(boom.partial);
  EXPECT_TRUE(unknown.items.empty());
  EXPECT_FALSE(unknown.partial);
  EXPECT_FALSE(dev.partial);
  ASSERT_EQ(dev.items.size(), 1u);
  EXPECT_TRUE(dev.partial_segments.empty());
  const std::string tail =
      " 仍未完成，本轮返回已统计到的部分（可能偏小）；多见于磁盘繁忙、不可达网络卷或被系统拒绝访问的目录。";
  // The deadline is printed in whole seconds, cut down, so 50 ms reads as 0s.
  EXPECT_EQ(count(log, "[scan] 扫描器 slow 超过 0s" + tail), 1u) << log;
  // A scanner that throws is logged in the same words as one that overran, with its own deadline
  // of 3600s, although it ended at once.
  EXPECT_EQ(count(log, "[scan] 扫描器 boom 超过 3600s" + tail), 1u) << log;
  // Two in total, so neither the unknown name nor the scanner that finished logged a warning.
  EXPECT_EQ(count(log, "WARN"), 2u) << log;
}

TEST_F(Scan, FailureOfTheRunItselfSparesOnlyASingleScope) {
  cmd::ScanSetup setup = fake_setup();
  // The hook itself throws, unlike "boom" above, whose exception is turned into a partial outcome
  // by run_scanner.
  setup.app_cache = [](const auto&) -> cmd::ScanOutcome { throw std::runtime_error("no thread"); };
  // For a single scope the exception becomes an empty answer, and "done" is still sent so that
  // progress reaches 100. Its text goes to the log, but not as a warning.
  const ScanRun single = run("app_cache", std::nullopt, setup);
  EXPECT_TRUE(single.items.empty());
  EXPECT_EQ(single.progress, (std::vector<P>{{"app_cache", "准备扫描", 2}, {"done", "完成", 100}}));
  EXPECT_EQ(single.log.find("WARN"), std::string::npos) << single.log;
  EXPECT_NE(single.log.find("no thread"), std::string::npos) << single.log;

  auto events = std::make_shared<ScanEvents>();
  // With "all" the same exception leaves run_scan, though dev_cache comes before the application
  // caches and has findings of its own.
  EXPECT_THROW(cmd::run_scan(cmd::AppHandle(events), "all", std::nullopt, setup), std::runtime_error);
}

// Turns the dispatcher's callback into a plain return value. The promise is shared because a
// std::function must be copyable and a promise is not. The callback may answer only once, as a
// second set_value would throw.
cmd::Reply call(cmd::Dispatcher& d, const std::string& args) {
  auto answer = std::make_shared<std::promise<cmd::Reply>>();
  auto future = answer->get_future();
  EXPECT_TRUE(d.dispatch("scan", args, [answer](const cmd::Reply& r) { answer->set_value(r); }));
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

TEST_F(Scan, ThroughTheTableAbsentNullAndEmptySegmentsAreAlike) {
  for (const std::string args :
       {R"({"scope":"xyz"})", R"({"scope":"xyz","onlySegments":null})", R"({"scope":"xyz","onlySegments":[]})"}) {
    auto events = std::make_shared<ScanEvents>();
    cmd::Dispatcher d{cmd::AppHandle(events)};
    const auto reply = call(d, args);
    EXPECT_TRUE(reply.ok) << args;
    EXPECT_EQ(reply.json, "[]") << args;
    EXPECT_EQ(events->progress(), (std::vector<P>{{"xyz", "准备扫描", 2}, {"done", "完成", 100}})) << args;
  }
  // A filter of the wrong type is refused instead of being read as absent, and the error names the
  // command.
  cmd::Dispatcher d{cmd::AppHandle(cmd::null_sink())};
  const auto bad = call(d, R"({"scope":"all","onlySegments":"logs"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("scan"), std::string::npos) << bad.json;
}

TEST_F(Scan, DuplicateCopiesBelowTheHomeCacheSurviveTheCheck) {
  quorsel::test::use_fake_gate_probes();
  const std::string blob(300 * 1024, 'q');
  quorsel::test::write_file(home.sub(".cache/one/blob.bin"), blob);
  quorsel::test::write_file(home.sub(".cache/two/blob.bin"), blob);
  // A larger set the gate refuses whole: "credential" is a name it never lets go.
  const std::string secret(400 * 1024, 's');
  quorsel::test::write_file(home.sub(".cache/credentials/a.bin"), secret);
  quorsel::test::write_file(home.sub(".cache/credentials/b.bin"), secret);
  const auto out = cmd::run_scanner("dup");
  ASSERT_EQ(out.items.size(), 1u);
  // Of two equal files one is kept, so the set offers just one path for deletion. Its size is
  // therefore that of one copy, 300 * 1024 = 307200 bytes, not the 614400 both take up.
  ASSERT_EQ(out.items[0].batch_paths.size(), 1u);
  EXPECT_TRUE(out.items[0].deletable);
  EXPECT_EQ(out.items[0].size_bytes, blob.size());

  // The refused set is no set the finder left out: the scope "dup" lists all
  // it found and tells the page of nothing unlisted.
  auto events = std::make_shared<ScanEvents>();
  EXPECT_EQ(cmd::run_scan(cmd::AppHandle(events), "dup", std::nullopt, cmd::real_scan_setup()).size(), 1u);
  for (const auto& e : events->all()) EXPECT_NE(e.name, "scan-unlisted") << e.payload.dump();
}

// The user's files a scanner lists (large files, installers, duplicate
// copies) are recorded as the scan answers them, a duplicate copy with the
// copy its set keeps; what a scanner of caches lists is not, and a path
// listed again as a folder is forgotten.
TEST_F(Scan, TheUsersFilesAreRecordedAsListed) {
  namespace listed = quorsel::core::engine::listed;
  quorsel::test::use_fake_gate_probes();
  const std::string film = home.sub("Downloads/film.mkv");
  const std::string kept = home.sub("Library/Caches/d/keep.bin");
  const std::string copy = home.sub("Library/Caches/d/copy.bin");
  const std::string cache = home.sub("Library/Caches/x/cache.db");
  for (const auto& p : {film, kept, copy, cache}) quorsel::test::write_file(p, "bytes");
  // The set's own path is the copy to keep; the member added below is the one that may go.
  ScanItem set = item(kept);
  set.category = "重复文件";
  set.add_member(copy, 0);
  cmd::ScanSetup setup;
  // The last field, present only for "files", decides whether an item is recorded. The kept file
  // and its copy lie below Library/Caches just as cache.db does, so the scanner makes the
  // difference here and not the folder.
  setup.scanners = {
      {"files", 60s, [film, set] { return std::vector<ScanItem>{item(film), set}; }, [](const ScanItem&) { return true; }},
      {"caches", 60s, [cache] { return std::vector<ScanItem>{item(cache)}; }},
  };
  // run_scanner does the recording itself, so the records can be looked up as soon as it returns.
  ASSERT_EQ(cmd::run_scanner("files", setup).items.size(), 2u);
  ASSERT_EQ(cmd::run_scanner("caches", setup).items.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(film.c_str(), &st), 0);
  EXPECT_EQ(listed::find(film), listed::of(st));
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  // A copy's record is its file's state plus the path of the file kept in its place; the kept file
  // has a record too, with that field empty.
  auto as_copy = listed::of(st);
  as_copy.kept = kept;
  EXPECT_EQ(listed::find(copy), as_copy);
  ASSERT_TRUE(listed::find(kept).has_value());
  EXPECT_EQ(listed::find(kept)->kept, "");
  EXPECT_FALSE(listed::find(cache).has_value());

  // A folder takes the film's place under the same path. The scanner captured its items by value
  // and lists that path again, so the second run must drop the earlier record, not leave it
  // standing for something that is no longer the file.
  ASSERT_EQ(::unlink(film.c_str()), 0);
  ASSERT_EQ(::mkdir(film.c_str(), 0755), 0);
  cmd::run_scanner("files", setup);
  EXPECT_FALSE(listed::find(film).has_value());
}

}  // namespace
