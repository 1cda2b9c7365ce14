// The opener hands its target to xdg-open, reads its exit status, and counts
// an opener still running after the wait as opened without killing it.

#include "core/platform/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/fake_tools.hpp"
#include "tests/support/fs_probe.hpp"

namespace op = quorsel::core::platform::opener;
using Status = op::Opened::Status;

namespace {

TEST(Opener, HandsTheTargetToXdgOpenAndAnswersItsStatus) {
  quorsel::test::FakeTools tools;
  EXPECT_EQ(op::open("https://quorsel.app/a?b=c d#e").status, Status::Opened);
  // Revealing opens the folder that holds the entry; the root opens itself.
  EXPECT_EQ(op::reveal("/home/ann/Library/Logs/quorsel_2024.log").status, Status::Opened);
  EXPECT_EQ(op::reveal("/home/ann/folder/").status, Status::Opened);
  EXPECT_EQ(op::reveal("/").status, Status::Opened);
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "xdg-open\thttps://quorsel.app/a?b=c d#e",
                               "xdg-open\t/home/ann/Library/Logs",
                               "xdg-open\t/home/ann",
                               "xdg-open\t/",
                           }));

  setenv("FAKE_XDG_OPEN_STATUS", "4", 1);
  const auto failed = op::open("/x");
  EXPECT_EQ(failed.status, Status::Failed);
  EXPECT_FALSE(failed.ok());

  setenv("PATH", tools.empty_path().c_str(), 1);
  const auto missing = op::open("/x");
  EXPECT_EQ(missing.status, Status::NotStarted);
  EXPECT_EQ(missing.error, "program not found: xdg-open");
}

TEST(Opener, AnOpenerStillRunningAfterTheWaitCountsAsOpenedAndRunsOn) {
  quorsel::test::FakeTools tools;
  quorsel::test::TempDir dir;
  const std::string done = dir.sub("done");
  setenv("FAKE_XDG_OPEN_SLEEP", "1", 1);
  setenv("FAKE_XDG_OPEN_DONE", done.c_str(), 1);
  setenv("FAKE_XDG_OPEN_STATUS", "9", 1);  // its late status no longer counts

  EXPECT_EQ(op::open("/x", std::chrono::milliseconds(50)).status, Status::Opened);
  EXPECT_FALSE(quorsel::test::entry_exists(done));
  // Not killed: it finishes its sleep and leaves its mark.
  for (int i = 0; i < 300 && !quorsel::test::entry_exists(done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(quorsel::test::entry_exists(done));
}

}  // namespace
