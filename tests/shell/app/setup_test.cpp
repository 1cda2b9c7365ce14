// The setup hook starts the start-up recovery, whose status reaches the page
// exactly once as "cleanup-recovered".

#include "shell/app/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/deletion/staged_remove.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_dir.hpp"

using quorsel::test::entry_exists;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// Gathers events under one mutex, so a send from another thread can overlap the test's reads;
// readers get copies, which later sends cannot change.
class RecordingSink : public quorsel::shell::commands::EventSink {
 public:
  // The name is copied because a view may not outlive the call.
  void send(std::string_view name, std::string payload) noexcept override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(payload));
    cv_.notify_all();
  }
  // Returns as soon as one event is there, even one sent before the wait began; after the limit
  // the result is empty.
  std::vector<std::pair<std::string, std::string>> wait_first(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !events_.empty(); });
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST(Setup, RecoveryReachesThePageOnceAsCleanupRecovered) {
  TempDir root;
  quorsel::test::set_home(root.sub("home"));
  quorsel::test::use_fake_removal_tools();
  // A file staged by a process that has ended.
  const uint32_t child = quorsel::test::ended_pid();
  const std::string staged = root.sub("work/") + quorsel::core::deletion::staging_name(child, 0xabc, 1);
  write_file(staged, "left over");
  int err = 0;
  // Taken after the write, since the file must exist to have a device and inode for the journal
  // entry.
  const auto id = quorsel::core::deletion::identity_of(staged, err);
  ASSERT_TRUE(id.has_value());
  quorsel::test::journal_staged(staged, child, id->dev, id->ino);

  auto sink = std::make_shared<RecordingSink>();
  quorsel::shell::run_setup(quorsel::shell::commands::AppHandle(sink));
  ASSERT_FALSE(sink->wait_first(std::chrono::seconds(60)).empty());
  // Without this pause a second event could arrive after the count below and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing else follows
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "cleanup-recovered");
  // The ordered variant keeps keys as sent; plain json would sort them, putting "bytes" first, and
  // the comparison would fail.
  const auto payload = nlohmann::ordered_json::parse(events[0].second);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "cleaned", "failed", "bytes", "took_ms"}));
  EXPECT_EQ(payload["running"], false);
  // One file was staged, hence 1 cleaned and 0 failed; "bytes" and "took_ms" are checked only by
  // key.
  EXPECT_EQ(payload["cleaned"], 1);
  EXPECT_EQ(payload["failed"], 0);
  EXPECT_FALSE(entry_exists(staged));
}

}  // namespace
