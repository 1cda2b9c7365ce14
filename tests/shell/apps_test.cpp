/*
 * Tests opening an application by its identifier, choosing the number of size workers, and listing
 * and measuring applications. The opening tests call the functions directly with a fake opener
 * that logs its arguments, so they can tell which identifiers got as far as being run. The last
 * test goes through the dispatcher instead, on a fixture with one bundle, and reads both the
 * replies and the events left in the outbox.
 */
#include "shell/commands/apps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/commands/dispatcher.hpp"
#include "shell/commands/outbox.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
using cmd::Json;
using quorsel::test::TempHome;

namespace {

std::vector<std::string> logged_calls(const std::string& log) {
  std::vector<std::string> out;
  const std::string text = quorsel::test::read_file(log);
  size_t at = 0;
  // Only lines ended by a newline are returned; text after the last newline is dropped.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

TEST(AppOpen, TheIdentifierIsCheckedThenTheOpenerRunsWithIt) {
  TempHome home;
  const std::string log = home.sub("open.log");
  ::setenv("FAKE_LOG", log.c_str(), 1);
  // The opener is a command with its fixed arguments; the identifier is added as the last one.
  const std::vector<std::string> opener = {QUORSEL_FAKES_BIN "/open", "-b"};
  const std::string longest(255, 'a');

  for (const std::string& id : {std::string("com.example.app"), longest, std::string("A-b_c.9")}) {
    const auto r = cmd::app_open_with(id, opener);
    EXPECT_TRUE(r.ok()) << id << ": " << r.error();
  }
  // Empty, one character over the limit of 255, or holding a space, slash, semicolon, non-ASCII
  // letter or newline: each is refused before the opener runs, which the log comparison below
  // confirms.
  for (const std::string& id : {std::string(), std::string(256, 'a'), std::string("com.example app"),
                                std::string("com/example"), std::string("com.exa;mple"), std::string("com.é"),
                                std::string("-b\n")}) {
    const auto r = cmd::app_open_with(id, opener);
    EXPECT_EQ(r.error(), "非法的应用标识") << id;
  }
  // Only the well-formed identifiers reached the opener, each as one argument after "-b".
  EXPECT_EQ(logged_calls(log), (std::vector<std::string>{"open\t-b\tcom.example.app", "open\t-b\t" + longest,
                                                         "open\t-b\tA-b_c.9"}));

  ::setenv("FAKE_OPEN_STATUS", "1", 1);
  EXPECT_EQ(cmd::app_open_with("com.missing.app", opener).error(), "应用未安装或无法打开（com.missing.app）");
  ::unsetenv("FAKE_OPEN_STATUS");
  // A tool that cannot be started gives another message than one that ran and failed. The text
  // after the prefix varies, so only its presence is checked.
  const auto unstartable = cmd::app_open_with("com.example.app", std::vector<std::string>{home.sub("no-such-tool")});
  EXPECT_EQ(unstartable.error().rfind("无法启动打开操作: ", 0), 0u) << unstartable.error();
  EXPECT_GT(unstartable.error().size(), std::string("无法启动打开操作: ").size());
}

TEST(AppOpen, WithoutALauncherNothingStarts) {
  ASSERT_EQ(cmd::bundle_opener(), std::nullopt);  // this system has no launcher by identifier
  const auto r = cmd::app_open("com.example.app");
  EXPECT_EQ(r.error().rfind("无法启动打开操作: ", 0), 0u) << r.error();
  // The identifier is checked before the launcher is looked up, so a malformed one gets its own
  // message even here.
  EXPECT_EQ(cmd::app_open("bad id").error(), "非法的应用标识");
}

TEST(AppSizes, WorkerCountIsTheAvailableThreadsClampedTo2To6) {
  // An unknown thread count gives 4 workers; known counts are held between 2 and 6, so 0 becomes 2
  // and 12 becomes 6.
  const std::pair<std::optional<long>, size_t> cases[] = {
      {std::nullopt, 4}, {0, 2}, {1, 2}, {2, 2}, {5, 5}, {6, 6}, {12, 6}};
  for (const auto& [available, want] : cases) EXPECT_EQ(cmd::app_size_workers(available), want);
  const auto here = cmd::available_threads();
  ASSERT_TRUE(here.has_value());
  EXPECT_GE(*here, 1);
}

// Through the command table: the inventory and the sizes with their events.
TEST(AppCommands, InventoryAndSizesThroughTheDispatcher) {
  const quorsel::test::AppsFixture f;
  const std::string bundle = quorsel::test::write_bundle(
      f.apps + "/Acme.app", {{"CFBundleIdentifier", "com.acme"}, {"CFBundleShortVersionString", "3.1"}});
  // The folder is named after the bundle's identifier, which ties these 1000 bytes to the
  // application as its cache size.
  f.touch("Caches/com.acme", std::string(1000, 'c'));

  auto outbox = std::make_shared<cmd::Outbox>();
  cmd::Dispatcher d{cmd::AppHandle(outbox)};
  // The promise is shared because the callback must be copyable and may outlive this call. The
  // wait turns the asynchronous reply into a plain return value.
  const auto call = [&](const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<cmd::Reply>>();
    auto future = done->get_future();
    EXPECT_TRUE(d.dispatch(name, args, [done](const cmd::Reply& r) { done->set_value(r); }));
    return future.get();
  };

  const auto inventory = call("apps_inventory", R"({"extra":[1]})");
  ASSERT_TRUE(inventory.ok) << inventory.json;
  const auto apps = Json::parse(inventory.json);
  ASSERT_EQ(apps.size(), 1u);
  std::vector<std::string> keys;
  // Keys are compared in the order written, not alphabetically, so this also fixes the field order
  // of the record.
  for (const auto& [k, v] : apps[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "bundle_id", "version", "app_size", "data_size",
                                            "cache_size", "is_pwa", "pwa_kind", "deletable", "undeletable_reason",
                                            "protection", "has_official_uninstaller"}));  // no icon: no key
  EXPECT_EQ(apps[0]["version"], "3.1");

  // The second path does not exist and is left out of the answer without failing the command.
  const auto sizes = call("apps_sizes", Json{{"paths", {bundle, f.apps + "/None.app"}}}.dump());
  ASSERT_TRUE(sizes.ok) << sizes.json;
  const auto reply = Json::parse(sizes.json);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["path"], bundle);
  EXPECT_EQ(reply[0]["cache_size"], 1000);
  // The event came before the answer, with the same record in field order.
  std::vector<cmd::OutMessage> events;
  for (const auto& m : outbox->wait_take(std::chrono::milliseconds(100))) {
    if (m.kind == cmd::OutMessage::Kind::Event) events.push_back(m);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "app-size");
  EXPECT_EQ(events[0].json, reply[0].dump());

  // Nothing to measure is a success with an empty list and no event, whereas a value of the wrong
  // type is refused.
  const auto empty = call("apps_sizes", R"({"paths":[]})");
  EXPECT_EQ(empty.json, "[]");
  EXPECT_TRUE(outbox->wait_take(std::chrono::milliseconds(50)).empty());
  EXPECT_FALSE(call("apps_sizes", R"({"paths":"x"})").ok);
  EXPECT_EQ(call("app_open", R"({"bundleId":"a b"})").json, Json("非法的应用标识").dump());
}

}  // namespace
