// Clean requests as the page sends them, and the gate's verdicts on them
// before a clean ("clean_preview").

#include "shell/commands/clean_request.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/json_strict.hpp"
#include "core/safety/deletable.hpp"
#include "core/safety/safety.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
using cmd::CleanItemReq;
using cmd::Json;
using cmd::PreviewItemDto;

namespace {

// Read as the command table reads a request: a key given twice is refused.
std::optional<std::string> read_items(const std::string& text, std::vector<CleanItemReq>& out) {
  // The strict parser's error comes back before any field is read, which is why a duplicate key is
  // reported without an element number. An empty optional means success; otherwise it holds the
  // error text.
  auto parsed = quorsel::core::base::json_strict::parse(text);
  if (!parsed.ok()) return parsed.error();
  return cmd::ArgType<std::vector<CleanItemReq>>::read(*parsed, out);
}

// Compares field by field. A field added to the request must be added here too, or the reader
// tests would pass without looking at it.
bool same(const CleanItemReq& a, const CleanItemReq& b) {
  return a.path == b.path && a.category == b.category && a.batch_paths == b.batch_paths &&
         a.size_bytes == b.size_bytes && a.recommend == b.recommend && a.use_trash == b.use_trash;
}

TEST(CleanItemReader, ReadsBothFormsWithTheirDefaults) {
  struct Case {
    std::string text;
    CleanItemReq want;
  };
  // The object form is matched by key, so order is free. The array form goes by position: path,
  // category, batch_paths, size_bytes, recommend, then an optional use_trash that defaults to
  // true. The first size is 2^64 - 1, the largest that fits, and would not survive a trip through
  // a signed integer or a double.
  const std::vector<Case> cases = {
      {R"([{"path":"/a","category":"缓存","batch_paths":["/m1","/m2"],"size_bytes":18446744073709551615,
            "recommend":"Safe","use_trash":false}])",
       {"/a", "缓存", {"/m1", "/m2"}, UINT64_MAX, "Safe", false}},
      // Absent optional keys take their defaults; unknown keys are ignored.
      {R"([{"recommend":"CacheOnly","size_bytes":0,"category":"c","path":"/b","extra":null}])",
       {"/b", "c", {}, 0, "CacheOnly", true}},
      {R"([["/c","c",["/m"],7,"Caution"]])", {"/c", "c", {"/m"}, 7, "Caution", true}},
      {R"([["/d","c",[],8,"Advanced",false]])", {"/d", "c", {}, 8, "Advanced", false}},
      // Any advice text is read as it is.
      {R"([["/e","c",[],9,"Whatever"]])", {"/e", "c", {}, 9, "Whatever", true}},
  };
  for (const auto& c : cases) {
    std::vector<CleanItemReq> got;
    const auto why = read_items(c.text, got);
    // The streamed message is evaluated only when the assertion fails, so `*why` is read only when
    // there is an error to read.
    ASSERT_FALSE(why) << c.text << ": " << *why;
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_TRUE(same(got[0], c.want)) << c.text;
  }
  // Starts with one item in it, so the check for emptiness shows that the reader replaces the old
  // contents instead of appending to them.
  std::vector<CleanItemReq> none{CleanItemReq{}};
  EXPECT_FALSE(read_items("[]", none));
  EXPECT_TRUE(none.empty());
}

TEST(CleanItemReader, NamesWhatIsWrong) {
  // The rest of a valid object without its path and closing brace, so that a case built on it is
  // wrong only in the part it spells out.
  const std::string ok_tail = R"("category":"c","size_bytes":1,"recommend":"Safe")";
  struct Case {
    std::string text, error;
  };
  // Messages are built from the outside in, with elements counted from 0: a bad second entry in
  // the first item's batch_paths reads "element 0: field `batch_paths`: element 1: ...". The size
  // 18446744073709551616 is one past the 64-bit maximum and is reported in floating-point form.
  const std::vector<Case> cases = {
      {R"({"path":"/a"})", "expected a sequence, found an object"},
      {R"("x")", "expected a sequence, found a string"},
      {R"(null)", "expected a sequence, found null"},
      {"[{\"path\":\"/a\"," + ok_tail + "},5]", "element 1: expected struct CleanItemReq, found an integer"},
      {"[null]", "element 0: expected struct CleanItemReq, found null"},
      {R"([{"category":"c","size_bytes":1,"recommend":"Safe"}])", "element 0: missing field `path`"},
      {R"([{"path":"/a","size_bytes":1,"recommend":"Safe"}])", "element 0: missing field `category`"},
      {R"([{"path":"/a","category":"c","recommend":"Safe"}])", "element 0: missing field `size_bytes`"},
      {R"([{"path":"/a","category":"c","size_bytes":1}])", "element 0: missing field `recommend`"},
      {"[{\"path\":\"/a\",\"path\":\"/b\"," + ok_tail + "}]", "duplicate key `path`"},
      // Only absence gives a default: null never does.
      {"[{\"path\":\"/a\"," + ok_tail + ",\"use_trash\":null}]",
       "element 0: field `use_trash`: expected a boolean, found null"},
      {"[{\"path\":\"/a\"," + ok_tail + ",\"batch_paths\":null}]",
       "element 0: field `batch_paths`: expected an array, found null"},
      {"[{\"path\":null," + ok_tail + "}]", "element 0: field `path`: expected a string, found null"},
      {R"([{"path":"/a","category":"c","size_bytes":1,"recommend":null}])",
       "element 0: field `recommend`: expected a string, found null"},
      {"[{\"path\":\"/a\"," + ok_tail + ",\"batch_paths\":[\"/m\",3]}]",
       "element 0: field `batch_paths`: element 1: expected a string, found an integer"},
      // Sizes are unsigned 64-bit integers.
      {R"([{"path":"/a","category":"c","size_bytes":-1,"recommend":"Safe"}])",
       "element 0: field `size_bytes`: expected an unsigned 64-bit integer, found -1"},
      {R"([{"path":"/a","category":"c","size_bytes":1.5,"recommend":"Safe"}])",
       "element 0: field `size_bytes`: expected an unsigned 64-bit integer, found 1.5"},
      {R"([{"path":"/a","category":"c","size_bytes":18446744073709551616,"recommend":"Safe"}])",
       "element 0: field `size_bytes`: expected an unsigned 64-bit integer, found 1.8446744073709552e+19"},
      {R"([{"path":"/a","category":"c","size_bytes":"1","recommend":"Safe"}])",
       "element 0: field `size_bytes`: expected an unsigned 64-bit integer, found a string"},
      // The array form: five or six values in field order.
      {R"([["/a","c",[],1]])", "element 0: expected struct CleanItemReq of 5 or 6 values, found an array of 4"},
      {R"([["/a","c",[],1,"Safe",true,0]])",
       "element 0: expected struct CleanItemReq of 5 or 6 values, found an array of 7"},
      {R"([["/a","c",null,1,"Safe"]])", "element 0: field `batch_paths`: expected an array, found null"},
      {R"([["/a","c",[],-2,"Safe"]])", "element 0: field `size_bytes`: expected an unsigned 64-bit integer, found -2"},
      {R"([["/a","c",[],1,"Safe",null]])", "element 0: field `use_trash`: expected a boolean, found null"},
  };
  for (const auto& c : cases) {
    std::vector<CleanItemReq> got;
    const auto why = read_items(c.text, got);
    // Must stop the test on failure: the next line dereferences the optional, which would be empty
    // if the text had been accepted.
    ASSERT_TRUE(why) << c.text;
    EXPECT_EQ(*why, c.error) << c.text;
  }
}

// Turns the callback-style dispatch into a plain call, whichever thread replies. The callback
// shares ownership of the promise, so the promise lives as long as the callback does. A command
// must reply once only, since a second `set_value` throws.
cmd::Reply call(cmd::Dispatcher& d, std::string_view name, const std::string& args) {
  auto answer = std::make_shared<std::promise<cmd::Reply>>();
  auto future = answer->get_future();
  EXPECT_TRUE(d.dispatch(name, args, [answer](const cmd::Reply& r) { answer->set_value(r); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

// Through the command table: the argument error names the command, and a key
// given twice is an error of the whole request.
TEST(CleanPreviewCommand, AnswersThroughTheTable) {
  // Declared before the dispatcher and so destroyed after it: the temporary home outlasts whatever
  // the dispatcher still has to finish.
  quorsel::test::TempHome home;
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()));
  const auto bad = call(d, "clean_preview", R"({"items":[{"path":"/a","category":"c","size_bytes":1}]})");
  EXPECT_FALSE(bad.ok);
  // An error travels as a JSON string, so it is parsed before being compared with the plain text.
  EXPECT_EQ(Json::parse(bad.json),
            "invalid argument `items` of command `clean_preview`: element 0: missing field `recommend`");
  const auto missing = call(d, "clean_preview", "{}");
  EXPECT_EQ(Json::parse(missing.json), "invalid argument `items` of command `clean_preview`: missing required key");

  // An empty list is a valid request answered with an empty array, unlike the absent key above,
  // which is an error.
  const auto empty = call(d, "clean_preview", R"({"items":[]})");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");

  // The duplicate sits deep inside an item, yet the message names neither `items` nor an element,
  // because the request is refused while still being parsed, before its arguments are looked at.
  const auto twice = call(d, "clean_preview", R"({"items":[{"path":"/a","path":"/b","category":"c","size_bytes":1,)"
                                              R"("recommend":"Safe"}]})");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(Json::parse(twice.json), "invalid arguments of command `clean_preview`: duplicate key `path`");

  const std::string relative = R"({"path":"rel/x","category":"c","size_bytes":3,"recommend":"Safe",)"
                               R"("batch_paths":[],"use_trash":true})";
  const auto r = call(d, "clean_preview", "{\"items\":[" + relative + "]}");
  ASSERT_TRUE(r.ok);
  // The expected reason is taken from the gate itself, so its wording can change without breaking
  // this test. The check that it is not empty keeps the comparison below from passing on two
  // blanks.
  const auto reason = quorsel::core::safety::check_path_safety_with_category("rel/x", "c").reason;
  ASSERT_FALSE(reason.empty());
  // Field order as declared; batch_paths and use_trash do not come back.
  EXPECT_EQ(r.json, cmd::dump_json(Json::array({Json::object({{"path", "rel/x"},
                                                               {"category", "c"},
                                                               {"size_bytes", 3},
                                                               {"allowed", false},
                                                               {"reason", reason},
                                                               {"recommend", "Safe"}})})));
}

class CleanPreview : public ::testing::Test {
 protected:
  // `mkdir` creates one level at a time, so Library has to come before Caches. It also fails on an
  // existing folder, so the home must start without a Library.
  void SetUp() override {
    ASSERT_EQ(::mkdir(home.sub("Library").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(caches().c_str(), 0755), 0);
  }
  std::string caches() const { return home.sub("Library/Caches"); }
  // Joins text without normalising it, so that paths with `..` in them reach the gate just as a
  // test wrote them.
  std::string c(const std::string& rel) const { return caches() + "/" + rel; }

  // The empty member list is what makes this a single item, whose own path is judged.
  static CleanItemReq single(std::string p, std::string recommend = "Safe") {
    return CleanItemReq{std::move(p), "缓存", {}, 10, std::move(recommend), true};
  }
  // With members present, the path serves as a label and the members are judged in its place. An
  // empty member list here would turn the item back into a single.
  static CleanItemReq group(std::string p, std::vector<std::string> members) {
    return CleanItemReq{std::move(p), "缓存", std::move(members), 100, "CacheOnly", false};
  }

  quorsel::test::TempHome home;
};

TEST_F(CleanPreview, GroupsAreJudgedMemberByMemberByTheGateAlone) {
  // Members need not exist; the gate passes a home's caches.
  std::vector<std::string> members;
  for (int k = 0; k < 7; ++k) members.push_back(c("ok" + std::to_string(k)));
  members.push_back(c("proj/.git"));          // blocked: version-control metadata
  // From Library/Caches, `x/..` returns to Caches and two more steps up reach the home, so the
  // path would end at the home's `.ssh`.
  members.push_back(c("x/../../../.ssh"));    // blocked: traversal
  members.push_back(c("password-store"));     // skipped: a sensitive name
  // Pins the verdict as Skipped and not Blocked. A skipped single is still allowed, but inside a
  // group it counts as refused, and the total of 3 below depends on that.
  ASSERT_EQ(quorsel::core::safety::check_path_safety_with_category(c("password-store"), "缓存").kind,
            quorsel::core::safety::SafetyVerdict::Kind::Skipped);

  // The test double refuses whatever it is asked, so consulting it for a group would show up in
  // the count and could also spoil the verdict.
  int deletable_calls = 0;
  const cmd::DeletableTest counting = [&](std::string_view) {
    ++deletable_calls;
    return std::make_pair(false, std::string("never asked for groups"));
  };
  const auto out = cmd::clean_preview(
      {group("10 个缓存文件", members), group("3 个", {c("a/.git"), c("password"), "relative"})}, counting);
  ASSERT_EQ(out.size(), 2u);
  // Of 10 members 3 are refused, and the 7 left are enough to allow the group. The size stays at
  // the requested 100: the preview does not take off a share for refused members.
  EXPECT_EQ(out[0], (PreviewItemDto{"10 个缓存文件", "缓存", 100, true, "3 个成员位于受保护目录，清理时将自动跳过",
                                    "CacheOnly"}));
  // All three members fail: version-control metadata, a sensitive name and a relative path. With
  // nothing left to clean, the group is refused and the reason gives no count.
  EXPECT_EQ(out[1], (PreviewItemDto{"3 个", "缓存", 100, false, "该组所有成员均未通过安全检查", "CacheOnly"}));
  EXPECT_EQ(deletable_calls, 0);

  // Drops the three bad members from the end, leaving the seven that pass. This relies on the
  // order in which they were pushed.
  members.resize(7);
  EXPECT_EQ(cmd::clean_preview({group("/g", members)}, counting)[0].reason, "");
  EXPECT_TRUE(cmd::clean_preview({group("/g", members)}, counting)[0].allowed);
}

TEST_F(CleanPreview, SinglesAreJudgedByTheGateThenTheDeletabilityTest) {
  quorsel::test::write_file(c("root-owned/f"), "x");  // the tests run as root: root owns it
  const std::string blocked = c("proj/.git");
  const std::string skipped = c("password-cache");
  const auto gate = [](const std::string& p) { return quorsel::core::safety::check_path_safety_with_category(p, "缓存"); };
  const std::string skip_reason = gate(skipped).reason;
  // Preconditions for the cases below: if the gate's rules moved either path to another verdict,
  // the test stops here instead of failing later with a less clear message.
  ASSERT_EQ(gate(skipped).kind, quorsel::core::safety::SafetyVerdict::Kind::Skipped);
  ASSERT_EQ(gate(blocked).kind, quorsel::core::safety::SafetyVerdict::Kind::Blocked);

  std::vector<std::string> asked;
  // The test as a user who is not root sees it.
  const cmd::DeletableTest as_nobody = [&](std::string_view p) {
    // The view is copied into a string because the list is compared after the call has returned,
    // when the viewed text may be gone.
    asked.emplace_back(p);
    return quorsel::core::safety::check_deletable(p, 65534);
  };
  const auto out = cmd::clean_preview(
      {single(blocked), single(skipped, "Caution"), single(c("root-owned"), "Advanced"), single(c("gone"), "Odd")},
      as_nobody);
  ASSERT_EQ(out.size(), 4u);
  // Each item takes a different way through: blocked keeps the gate's reason; skipped is allowed
  // but carries the gate's reason; the root-owned folder is allowed with the note on administrator
  // rights; the path that was never created is allowed with no reason. The advice text, even
  // "Odd", comes back unchanged.
  EXPECT_EQ(out[0], (PreviewItemDto{blocked, "缓存", 10, false, gate(blocked).reason, "Safe"}));
  EXPECT_EQ(out[1], (PreviewItemDto{skipped, "缓存", 10, true, skip_reason, "Caution"}));
  EXPECT_EQ(out[2], (PreviewItemDto{c("root-owned"), "缓存", 10, true, "root 属主：需要管理员权限（提权删除）",
                                    "Advanced"}));
  EXPECT_EQ(out[3], (PreviewItemDto{c("gone"), "缓存", 10, true, "", "Odd"}));
  // A blocked item never reaches the deletability test.
  EXPECT_EQ(asked, (std::vector<std::string>{skipped, c("root-owned"), c("gone")}));

  // A skipped item that the test refuses stays refused, with the test's note.
  const auto refused = cmd::clean_preview({single(skipped)}, [](std::string_view) {
    return std::make_pair(false, std::string("SIP保护: 此路径受 macOS 系统保护，任何权限均无法删除"));
  });
  EXPECT_FALSE(refused[0].allowed);
  EXPECT_EQ(refused[0].reason, "SIP保护: 此路径受 macOS 系统保护，任何权限均无法删除");
}

// What another item of the same clean takes: compared component by
// component; pseudo paths and relative members are left as they are. What
// lies strictly inside a single item is held back with that item's path; a
// path given again is left out for good.
TEST(WithoutNested, HoldsBackWhatLiesInsideAnItemAndLeavesOutRepeats) {
  const auto one = [](std::string p, uint64_t size = 10) { return CleanItemReq{std::move(p), "缓存", {}, size, "Safe", true}; };
  using Covered = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<CleanItemReq> in;
    std::vector<std::string> out;  // the paths that go first, in order
    // Each held item: its path, its members, its size and the items that take its paths.
    std::vector<std::tuple<std::string, std::vector<std::string>, uint64_t, std::vector<std::string>>> held;
    // Pairs of a path left out and the item path that already takes it, each in the spelling of
    // the request.
    Covered covered;
  };
  // Paths match by component, so `/a/bc` is not inside `/a/b`, while `/a//b/` equals it and the
  // first spelling wins. A nested item is held under the outermost folder: `/a/b/c/d` waits for
  // `/a/b`, not `/a/b/c`. Position in the request does not matter for nesting, as a folder listed
  // last still holds back what came before it.
  const std::vector<Case> cases = {
      {"a sibling whose name starts alike", {one("/a/b"), one("/a/bc")}, {"/a/b", "/a/bc"}, {}, {}},
      {"the same folder spelled twice", {one("/a//b/"), one("/a/b")}, {"/a//b/"}, {}, {{"/a/b", "/a//b/"}}},
      {"an inner one before its folder, under the outermost",
       {one("/a/b/c/d", 3), one("/a/b/c"), one("/a/b")},
       {"/a/b"},
       {{"/a/b/c/d", {}, 3, {"/a/b"}}, {"/a/b/c", {}, 10, {"/a/b"}}},
       {}},
      {"pseudo paths and relative paths", {one("docker:x"), one("docker:x"), one("rel/a"), one("/x")},
       {"docker:x", "docker:x", "rel/a", "/x"}, {}, {}},
      {"a group loses its members inside a folder",
       {CleanItemReq{"~/ 下的 .DS_Store 文件 (3 个)", "DS", {"/a/b/.DS_Store", "/c/.DS_Store", "rel/.DS_Store"}, 30, "Safe", true},
        one("/a/b")},
       {"~/ 下的 .DS_Store 文件 (3 个)", "/a/b"},
       {{"~/ 下的 .DS_Store 文件 (3 个)", {"/a/b/.DS_Store"}, 10, {"/a/b"}}},
       {}},
      {"a group whose members all lie inside",
       {CleanItemReq{"/k", "重复文件", {"/a/1", "/b/2"}, 8, "Safe", true}, one("/a"), one("/b")},
       {"/a", "/b"},
       {{"/k", {"/a/1", "/b/2"}, 8, {"/a", "/b"}}},
       {}},
      {"a member at a single item's path", {CleanItemReq{"/k", "重复文件", {"/a", "/o"}, 8, "Safe", true}, one("/a")},
       {"/k", "/a"}, {}, {{"/a", "/a"}}},
  };
  for (const auto& c : cases) {
    const auto fold = cmd::without_nested(c.in);
    std::vector<std::string> first;
    for (const auto& it : fold.items) first.push_back(it.path);
    EXPECT_EQ(first, c.out) << c.what;
    std::vector<std::tuple<std::string, std::vector<std::string>, uint64_t, std::vector<std::string>>> held;
    // Flattened into tuples so that a whole list can be compared at once, including its order.
    for (const auto& h : fold.held) held.emplace_back(h.item.path, h.item.batch_paths, h.item.size_bytes, h.covers);
    EXPECT_EQ(held, c.held) << c.what;
    EXPECT_EQ(fold.covered, c.covered) << c.what;
  }
  // A group keeps the share of its size of the members it keeps.
  const auto fold = cmd::without_nested(cases[4].in);
  // Cases 4 and 6 are picked by position, so a case inserted before them shifts these checks. In
  // case 4 one of three members is held: 30 splits into 10 held and 20 kept.
  EXPECT_EQ(fold.items[0].batch_paths, (std::vector<std::string>{"/c/.DS_Store", "rel/.DS_Store"}));
  EXPECT_EQ(fold.items[0].size_bytes, 20u);
  // One of two members is left out as a repeat of the single item, so half of the 8 remains. That
  // half appears in `covered`, not in `held`.
  EXPECT_EQ(cmd::without_nested(cases[6].in).items[0].size_bytes, 4u);

  // Names of one file are one file: its share stays with the part that
  // keeps one of its names, and a group of its names alone keeps its size.
  const cmd::FileOf file_of = [](const std::string& p) { return p.ends_with("/x") ? std::string("f") : std::string(); };
  // `/a/x` and `/o/x` are names of the same file "f". Only `/a/x` lies inside `/a`, and `/o/x`
  // still stands for the file, so the group keeps all 90 and the held part weighs 0. Equal shares
  // per name would have given 60 and 30.
  const auto names = cmd::without_nested(
      {CleanItemReq{"/k", "缓存", {"/a/x", "/o/x", "/o/y"}, 90, "Safe", true}, one("/a")}, file_of);
  ASSERT_EQ(names.items.size(), 2u);
  EXPECT_EQ(names.items[0].batch_paths, (std::vector<std::string>{"/o/x", "/o/y"}));
  EXPECT_EQ(names.items[0].size_bytes, 90u);
  ASSERT_EQ(names.held.size(), 1u);
  EXPECT_EQ(names.held[0].item.size_bytes, 0u);
  // Both members name one file and one of them is held back, yet the group keeps the full 90
  // instead of half.
  const auto label = cmd::without_nested({CleanItemReq{"/k", "缓存", {"/a/x", "/o/x"}, 90, "Safe", true}, one("/a")}, file_of);
  EXPECT_EQ(label.items[0].size_bytes, 90u);
}

// Many items are judged side by side: the answers are those of judging them
// one by one, in request order, and the deletability test is still asked in
// that order on the calling thread.
TEST_F(CleanPreview, AManyItemRequestIsAnsweredAsItemByItemInRequestOrder) {
  namespace safety = quorsel::core::safety;
  quorsel::test::write_file(c("proj/.git/HEAD"), "x");
  std::vector<CleanItemReq> items;
  // Five kinds of item alternate, 80 of each, so that neighbours differ and an answer put in the
  // wrong place is noticed. The number in the names makes most paths distinct.
  for (int k = 0; k < 400; ++k) {
    const std::string n = std::to_string(k);
    switch (k % 5) {
      case 0: items.push_back(single(c("ok" + n))); break;
      case 1: items.push_back(single(c("proj/.git"), "Caution")); break;
      case 2: items.push_back(single(c("password" + n))); break;
      case 3: items.push_back(group("g" + n, {c("m" + n), c("proj/.git"), c("password")})); break;
      default: items.push_back(group("h" + n, {c("proj/.git")})); break;
    }
  }
  std::vector<std::string> asked;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  const cmd::DeletableTest recording = [&](std::string_view p) {
    // No lock is needed, because the calls are expected on the calling thread only, which is the
    // very thing `elsewhere` records. Once set, that flag stays set.
    asked.emplace_back(p);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    // Agrees to everything and adds no note, so the expected answers can be worked out from the
    // gate alone.
    return std::make_pair(true, std::string());
  };
  const auto out = cmd::clean_preview(items, recording);
  // Has to hold before the loop, which indexes the answers by the position of each request.
  ASSERT_EQ(out.size(), items.size());
  std::vector<std::string> expected_asked;
  for (size_t k = 0; k < items.size(); ++k) {
    const CleanItemReq& it = items[k];
    PreviewItemDto want{it.path, it.category, it.size_bytes, false, {}, it.recommend};
    if (it.batch_paths.empty()) {
      // Only a blocked single is refused; a skipped one stays allowed and keeps its reason. The
      // paths not blocked are collected in request order, as those are the ones the deletability
      // test must have been asked about.
      const auto v = safety::check_path_safety_with_category(it.path, it.category);
      want.allowed = v.kind != safety::SafetyVerdict::Kind::Blocked;
      want.reason = v.reason;
      if (want.allowed) expected_asked.push_back(it.path);
    } else {
      // Anything short of a pass counts as refused, skipped members included. A group is allowed
      // while at least one member passes: "h4" has 1 refused of 1 and is turned down with the
      // reason for a whole group.
      size_t refused = 0;
      for (const auto& m : it.batch_paths)
        refused += safety::check_path_safety_with_category(m, it.category).is_pass() ? 0 : 1;
      want.allowed = refused < it.batch_paths.size();
      want.reason = !want.allowed ? "该组所有成员均未通过安全检查"
                    : refused ? std::to_string(refused) + " 个成员位于受保护目录，清理时将自动跳过"
                              : "";
    }
    EXPECT_EQ(out[k], want) << k;
  }
  // Compares order as well as content, so calls made in the order in which parallel work happens
  // to finish would fail here.
  EXPECT_EQ(asked, expected_asked);
  EXPECT_FALSE(elsewhere);
}

}  // namespace
