/*
 * Checks how a request, given as a command name and a JSON text, is looked up, has its arguments
 * read, runs and comes back as a Reply. The earlier tests use the built-in command table; the
 * later ones pass test_index(), whose small handlers record, refuse, throw or send events. Tests
 * that need a single answer go through call(), which turns the callback into a blocking wait. Bad
 * arguments and handler errors both come back as replies with ok false, while an unknown name
 * shows up as dispatch returning false. The last test swaps call() for an Outbox, so that events
 * and answers share one queue.
 */
#include "shell/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/design_tokens.hpp"
#include "shell/commands/outbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace cmd = quorsel::shell::commands;
using cmd::Json;

// Test commands below take a count.
template <>
struct quorsel::shell::commands::ArgType<int> {
  static constexpr std::string_view expected = "an integer";
  // Returning nullopt means the value was read into out; a returned text is the refusal, and out
  // is then left untouched. A number written with a fraction, such as 3.0, is refused too, because
  // the JSON library stores it as a float.
  static std::optional<std::string> read(const Json& v, int& out) {
    if (!v.is_number_integer()) return std::string("expected an integer");
    out = v.get<int>();
    return std::nullopt;
  }
};

namespace {

// Runs one request and waits for its answer.
cmd::Reply call(cmd::Dispatcher& d, std::string_view name, const std::string& args) {
  // A promise can be moved but not copied, so the callback holds it through a shared_ptr and stays
  // copyable itself. The future is taken before the move and keeps working, since the shared state
  // moves along with the promise. A second answer to the same request would make set_value throw.
  std::promise<cmd::Reply> answer;
  auto future = answer.get_future();
  auto shared = std::make_shared<std::promise<cmd::Reply>>(std::move(answer));
  // A refused argument still counts as handled: dispatch returns true and the refusal arrives
  // through the callback. Calling this helper with an unknown name therefore fails the test here.
  EXPECT_TRUE(d.dispatch(name, args, [shared](const cmd::Reply& r) { shared->set_value(r); })) << name;
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
  return future.get();
}

// Replies carry JSON text even for errors, so a message arrives quoted and escaped. Parsing undoes
// that, and get throws if the reply is not a JSON string.
std::string text_of(const cmd::Reply& r) { return Json::parse(r.json).get<std::string>(); }

// The names are distinct and number 38. Because the table test also requires 38 rows and finds
// each name, the two lists must match exactly: a command added to the table has to be added here
// as well, and both counts raised.
const std::vector<std::string> kPageCommands = {"scan",
                                                "clean_preview",
                                                "clean_execute",
                                                "clean_status",
                                                "apps_inventory",
                                                "apps_sizes",
                                                "app_uninstall",
                                                "app_open",
                                                "startups_list",
                                                "startup_set_enabled",
                                                "optimize_list",
                                                "optimize_run",
                                                "analyze_directory",
                                                "cache_children",
                                                "im_breakdown",
                                                "reveal_path",
                                                "disk_info",
                                                "gc_status",
                                                "reveal_trash",
                                                "open_external_url",
                                                "open_app_management_settings",
                                                "open_full_disk_access_settings",
                                                "settings_get",
                                                "settings_set",
                                                "menu_bar_set",
                                                "menu_bar_status",
                                                "launch_at_login_get",
                                                "launch_at_login_set",
                                                "logs_list",
                                                "logs_read",
                                                "logs_reveal",
                                                "pro_history",
                                                "pro_forecast",
                                                "pro_ai_explain",
                                                "pro_intelligence",
                                                "premium_rules",
                                                "pro_automation_status",
                                                "palette"};

TEST(CommandTable, FindsEveryCommandByItsExactNameOnly) {
  const auto& index = cmd::command_index();
  ASSERT_EQ(index.commands().size(), 38u);
  // Collects the distinct name lengths in use. The expected set below has 16 of them, from 4 for
  // "scan" to 30 for "open_full_disk_access_settings", so a new command with a new length changes
  // it.
  std::set<size_t> lengths;
  for (const auto& name : kPageCommands) {
    const cmd::Command* c = index.find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->name, name);
    lengths.insert(name.size());
  }
  EXPECT_EQ(lengths, (std::set<size_t>{4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 21, 28, 30}));
  // Near misses of different sorts: another case, extra white space, a shortened and a lengthened
  // name, and the empty name. "logs" has the same length as "scan" and is the start of real names,
  // while the name with the trailing underscore is 31 characters, one more than the longest entry.
  for (std::string_view miss : {"Scan", "scan ", " scan", "sca", "scans", "", "PALETTE", "palette\n",
                                "open_full_disk_access_settings_", "logs"}) {
    EXPECT_EQ(index.find(miss), nullptr) << miss;
  }
  // The explicit length 5 keeps the zero byte inside the view. A lookup that compared C strings
  // would stop at that byte and wrongly find "scan".
  EXPECT_EQ(index.find(std::string_view("scan\0", 5)), nullptr);
}

TEST(CommandTable, LongCommandsRunOnTheBlockingPoolWithTheirOwnFailureTexts) {
  const auto& index = cmd::command_index();
  // Pairs each blocking command with the text that goes in front of the message when its job
  // throws. The test with "explode" below shows the complete text that results.
  const std::vector<std::pair<std::string, std::string>> blocking = {{"scan", "扫描任务异常"},
                                                                     {"apps_inventory", "应用清单加载异常"},
                                                                     {"apps_sizes", "应用体积统计异常"},
                                                                     {"app_uninstall", "卸载任务异常"},
                                                                     {"optimize_run", "维护任务执行异常"},
                                                                     {"im_breakdown", "IM 占用分析任务执行失败"}};
  for (const auto& [name, prefix] : blocking) {
    EXPECT_EQ(index.find(name)->kind, cmd::Kind::Blocking) << name;
    EXPECT_EQ(index.find(name)->failure_prefix, prefix) << name;
  }
  EXPECT_EQ(index.find("clean_execute")->kind, cmd::Kind::Task);
  EXPECT_EQ(index.find("clean_status")->kind, cmd::Kind::Task);
  size_t immediate = 0;
  // The comparison yields 0 or 1, so the sum counts the immediate rows. Six blocking commands and
  // the two clean_ tasks make 8, which leaves 30 of the 38; any further command that is not
  // immediate breaks this total.
  for (const auto& c : index.commands()) immediate += c.kind == cmd::Kind::Immediate;
  EXPECT_EQ(immediate, 38u - 8u);
}

TEST(Dispatcher, UnknownNamesAreNotHandledAndNeverAnswered) {
  // The null sink takes the place of a real event receiver, since these requests are judged by
  // their return value and callback alone.
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()));
  bool answered = false;
  for (std::string_view name : {"Scan", "scan ", "sca"}) {
    // The false result is the sole signal for an unknown name, so a caller that waits for an
    // answer has to check it first.
    EXPECT_FALSE(d.dispatch(name, "{}", [&](const cmd::Reply&) { answered = true; }));
  }
  EXPECT_FALSE(answered);
}

TEST(Dispatcher, PaletteAnswersTheChosenRecordAndNeedsItsFlag) {
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()));
  namespace dt = quorsel::core::base::design_tokens;
  auto dark = call(d, "palette", R"({"dark":true})");
  ASSERT_TRUE(dark.ok);
  // Comparing the dumped texts, not parsed values, also pins the order of the keys. The expected
  // text comes from the same serializer, so colour values can change without touching this test.
  EXPECT_EQ(dark.json, cmd::dump_json(dt::to_json(dt::dark())));
  // The key "extra" belongs to no parameter and is ignored, whatever its type.
  auto light = call(d, "palette", R"({"dark":false,"extra":[1,2]})");
  ASSERT_TRUE(light.ok);
  EXPECT_EQ(light.json, cmd::dump_json(dt::to_json(dt::light())));
  EXPECT_EQ(Json::parse(light.json).begin().key(), "bg");
}

// Wrong or missing arguments are refused with a text that names the key and
// the command.
TEST(Dispatcher, RejectsBadArgumentsBeforeTheHandler) {
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()));
  struct Case {
    std::string name, args, error;
  };
  // There are two levels of refusal. Text that is not JSON, or is not an object, names just the
  // command; a wrong value names its key as well. Elements of a list are counted from 0, so in
  // ["logs",3] the number is element 1, and a wrong member inside an object argument is named as a
  // field.
  const std::vector<Case> cases = {
      {"palette", "{}", "invalid argument `dark` of command `palette`: missing required key"},
      {"palette", R"({"dark":null})", "invalid argument `dark` of command `palette`: expected a boolean, found null"},
      {"palette", R"({"dark":"true"})",
       "invalid argument `dark` of command `palette`: expected a boolean, found a string"},
      {"palette", R"({"dark":1})",
       "invalid argument `dark` of command `palette`: expected a boolean, found an integer"},
      {"palette", "[true]", "invalid arguments of command `palette`: expected an object, found an array"},
      {"palette", "{\"dark\":", "invalid arguments of command `palette`: not valid JSON"},
      {"logs_read", R"({"name":5})",
       "invalid argument `name` of command `logs_read`: expected a string, found an integer"},
      {"scan", R"({"scope":"all","onlySegments":["logs",3]})",
       "invalid argument `onlySegments` of command `scan`: element 1: expected a string, found an integer"},
      {"scan", R"({"onlySegments":[]})", "invalid argument `scope` of command `scan`: missing required key"},
      {"startup_set_enabled", R"({"label":"a","plist":"b","scope":"user","enabled":"yes"})",
       "invalid argument `enabled` of command `startup_set_enabled`: expected a boolean, found a string"},
      {"pro_ai_explain", R"({"args":{"topic":1}})",
       "invalid argument `args` of command `pro_ai_explain`: field `topic`: expected a string, found an integer"},
      {"settings_set", "{}", "invalid argument `patch` of command `settings_set`: missing required key"},
      {"settings_get", "[]", "invalid arguments of command `settings_get`: expected an object, found an array"},
  };
  for (const auto& c : cases) {
    // Most of these would-be requests have real handlers behind them, and the exact text is what
    // shows that reading the arguments failed and not the handler.
    auto r = call(d, c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name << " " << c.args;
    EXPECT_EQ(text_of(r), c.error) << c.name << " " << c.args;
  }
}

TEST(Dispatcher, SettingsGetAnswersTheWholeRecordInFieldOrder) {
  quorsel::test::TempDir home;
  // The home folder has to be redirected before the first settings_get, or the defaults would be
  // compared with the settings of whoever runs the test.
  quorsel::test::set_home(home.path());
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()));
  auto defaults = call(d, "settings_get", "{}");
  ASSERT_TRUE(defaults.ok);
  const auto j = Json::parse(defaults.json);
  // Counts the fields of the answer, so a new setting must raise this number. The first key is
  // checked as well because the order of the fields is part of the answer.
  ASSERT_EQ(j.size(), 18u);
  EXPECT_EQ(j.begin().key(), "lang_en");
  EXPECT_EQ(j["settings_delete_strategy"], "smart");
  // Written between two calls on the same dispatcher: the second answer shows these values, so the
  // settings are read again from the file and not kept from the first call. The file holds just
  // two of the fields.
  quorsel::test::write_file(home.sub(".quorsel/config/config.json"), R"({"lang_en":true,"schedule_interval_days":3})");
  const auto changed = Json::parse(call(d, "settings_get", R"({"ignored":1})").json);
  EXPECT_EQ(changed["lang_en"], true);
  EXPECT_EQ(changed["schedule_interval_days"], 3);
}

// A small table of test commands, to watch what reaches a handler.
struct Probe {
  // Guards both fields below, as a handler may run on a different thread from the test that reads
  // them.
  std::mutex mu;
  std::vector<std::optional<std::string>> names;
  int calls = 0;
};

Probe& probe() {
  // The object is created on first use and is not deleted, so it stays valid even for code that
  // runs while the process shuts down.
  static auto& p = *new Probe;
  return p;
}

// Records what the argument reader delivered and answers a JSON null. Nothing clears the probe, so
// its count runs on for the whole process, and another test that calls this command would change
// the numbers expected below.
quorsel::Result<Json> remember(std::optional<std::string> name) {
  std::lock_guard lock(probe().mu);
  probe().names.push_back(name);
  ++probe().calls;
  return Json(nullptr);
}

// Puts the path into the error, so the test can see both that the argument was decoded and that
// the message came through unaltered.
quorsel::Result<void> refuse(std::string path) { return quorsel::Err{"删除失败: " + path}; }

// The parameter is unused, but it gives the command a required key. That lets one command show
// both a refusal before the job and a failure inside it.
Json explode(bool) { throw std::runtime_error("boom"); }

// Sends count events numbered from 0, all before it returns its tag as the answer. The tag in each
// event tells apart commands that run at the same time.
Json chatter(int count, std::string tag, const cmd::AppHandle& app) {
  for (int i = 0; i < count; ++i) app.emit("tick", nlohmann::json{{"tag", tag}, {"n", i}});
  return Json(tag);
}

// Each row ties a name and a kind to a handler. The descriptors after the function follow its
// parameters in order: Opt may be absent, Req must be present, and App hands over the application
// handle, which takes no key from the request. Both statics are left undeleted, so the table
// outlives every dispatcher that uses it.
const cmd::CommandIndex& test_index() {
  static const auto& rows = *new std::vector<cmd::Command>{
      {"remember", cmd::Kind::Immediate, "", cmd::bind_args(&remember, cmd::Opt<std::string>{"name"})},
      {"refuse", cmd::Kind::Task, "", cmd::bind_args(&refuse, cmd::Req<std::string>{"path"})},
      {"explode", cmd::Kind::Blocking, "测试任务异常", cmd::bind_args(&explode, cmd::Req<bool>{"now"})},
      {"chatter", cmd::Kind::Blocking, "闲聊异常",
       cmd::bind_args(&chatter, cmd::Req<int>{"count"}, cmd::Req<std::string>{"tag"}, cmd::App{})},
  };
  static const auto& index = *new cmd::CommandIndex(rows);
  return index;
}

TEST(Dispatcher, OptionalNullAndAbsentBothMeanAbsent) {
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()), {}, test_index());
  // Four requests that must all reach the handler. The last has an empty text in place of a JSON
  // object, and it counts as a request without arguments.
  for (const char* args : {"{}", R"({"name":null})", R"({"name":"quorsel_2026-01-01.log"})", ""}) {
    EXPECT_TRUE(call(d, "remember", args).ok) << args;
  }
  // Null means absent, but a value of the wrong type does not: these two are refused before the
  // handler, which is why the count below is 4 and not 6.
  EXPECT_FALSE(call(d, "remember", R"({"name":5})").ok);
  EXPECT_FALSE(call(d, "remember", R"({"name":["x"]})").ok);
  std::lock_guard lock(probe().mu);
  EXPECT_EQ(probe().calls, 4);
  EXPECT_EQ(probe().names, (std::vector<std::optional<std::string>>{
                               std::nullopt, std::nullopt, std::string("quorsel_2026-01-01.log"), std::nullopt}));
}

TEST(Dispatcher, HandlerErrorTextsPassUnchanged) {
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()), {}, test_index());
  // The raw string keeps the backslash, so the JSON parser is what turns the escape into é. The
  // handler then sees the decoded path, and the command's empty failure prefix adds nothing to its
  // text.
  auto r = call(d, "refuse", R"({"path":"/tmp/\u00e9"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(text_of(r), "删除失败: /tmp/é");
}

TEST(Dispatcher, AThrowingBlockingHandlerAnswersItsOwnFailureText) {
  cmd::Dispatcher d(cmd::AppHandle(cmd::null_sink()), {}, test_index());
  // The capture ends as soon as call() returns, so the log line must be written before the answer
  // is sent. If it came later, the two searches below could miss it.
  testing::internal::CaptureStderr();
  auto r = call(d, "explode", R"({"now":true})");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.ok);
  // The text is built from three parts: the prefix of the command, a fixed middle, and what() of
  // the exception.
  EXPECT_EQ(text_of(r), "测试任务异常: background task failed: boom");
  EXPECT_NE(log.find("[PANIC]"), std::string::npos) << log;
  EXPECT_NE(log.find("boom"), std::string::npos) << log;
  // A bad argument is refused before the job exists, without the prefix.
  EXPECT_EQ(text_of(call(d, "explode", "{}")), "invalid argument `now` of command `explode`: missing required key");
}

// Through the one ordered queue, every event a command sent before it
// answered is taken before the answer, in the order sent.
TEST(Dispatcher, EventsSentBeforeTheAnswerArriveBeforeIt) {
  for (bool on_worker : {false, true}) {
    // The handle and the callbacks below share this outbox, so events and answers enter the same
    // queue. With separate queues their relative order could not be observed.
    auto outbox = std::make_shared<cmd::Outbox>();
    // Three commands on two workers can have their events mixed, so the order is promised, and
    // checked, per tag and not across tags.
    cmd::Dispatcher d(cmd::AppHandle(outbox), {.workers = 2, .immediate_on_worker = on_worker}, test_index());
    constexpr int kEvents = 500;
    const std::vector<std::string> tags = {"a", "b", "c"};
    for (const auto& tag : tags) {
      const std::string args = Json{{"count", kEvents}, {"tag", tag}}.dump();
      ASSERT_TRUE(
          d.dispatch("chatter", args, [outbox, tag](const cmd::Reply& r) { outbox->answer(tag, r.ok, r.json); }));
    }
    std::map<std::string, int> next;  // per tag: the next event number expected
    std::set<std::string> answered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends when all three answers are in, or after 30 seconds. The short wait of 100 ms lets the
    // deadline be looked at even when no message comes.
    while (answered.size() < tags.size() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : outbox->wait_take(std::chrono::milliseconds(100))) {
        if (m.kind == cmd::OutMessage::Kind::Event) {
          EXPECT_EQ(m.name, "tick");
          const auto payload = Json::parse(m.json);
          EXPECT_EQ(payload.begin().key(), "n");  // event payloads keep their keys sorted
          const std::string tag = payload["tag"];
          EXPECT_FALSE(answered.count(tag)) << "event after the answer of " << tag;
          // A tag not seen before starts at 0, because the map creates it with that value.
          // Comparing and then counting up catches a lost, doubled or swapped event at once; after
          // number 499 the counter stands at 500.
          EXPECT_EQ(payload["n"].get<int>(), next[tag]++);
        } else {
          EXPECT_TRUE(m.ok);
          // For tag a the reply is the JSON string "a" with its quotes, and the callback used the
          // same tag as the message name, so the two must agree.
          EXPECT_EQ(m.json, "\"" + m.name + "\"");
          EXPECT_EQ(next[m.name], kEvents) << "answer of " << m.name << " before its events";
          answered.insert(m.name);
        }
      }
    }
    // Tells a finished loop from one that ran into the deadline with answers still outstanding.
    EXPECT_EQ(answered.size(), tags.size());
  }
}

}  // namespace
