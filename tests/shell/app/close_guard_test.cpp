// Closing the window during a clean job keeps the process until the job ends.

#include "shell/app/close_guard.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace {

using quorsel::shell::CloseGuard;
using namespace std::chrono_literals;

struct App {
  App() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QApplication>(argc, argv);
  }
  int argc = 1;
  char name[16] = "close_guard";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
};

// A probe that answers "running" for the first `busy` questions, later.
CloseGuard::Probe probe(int busy, int& asked) {
  return [busy, &asked](std::function<void(bool)> answer) {
    const bool running = asked++ < busy;
    QTimer::singleShot(5, [answer, running] { answer(running); });
  };
}

// Runs the event loop until the application quits (0) or `limit` passes (7).
int run_for(std::chrono::milliseconds limit) {
  QTimer::singleShot(limit, [] { QCoreApplication::exit(7); });
  return QApplication::exec();
}

TEST(CloseGuard, AClosedWindowWaitsForTheCleanThenQuits) {
  App a;
  QWidget window;
  int asked = 0;
  new CloseGuard(&window, probe(3, asked), 20ms);
  window.show();
  QTimer::singleShot(0, [&] { window.close(); });
  QTimer::singleShot(40, [&] {
    // Hidden at once, the process still there while the job runs.
    EXPECT_FALSE(window.isVisible());
    EXPECT_LT(asked, 4);
  });
  EXPECT_EQ(run_for(10s), 0);
  EXPECT_EQ(asked, 4);  // the close, two polls while running, the poll that saw the end
}

TEST(CloseGuard, WithoutACleanTheWindowClosesAsAlways) {
  App a;
  QWidget window;
  int asked = 0;
  new CloseGuard(&window, probe(0, asked), 20ms);
  window.show();
  QTimer::singleShot(0, [&] { window.close(); });
  EXPECT_EQ(run_for(10s), 0);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(window.isVisible());
}

TEST(CloseGuard, WhenTheApplicationOutlivesItsWindowsClosingOnlyHides) {
  App a;
  QApplication::setQuitOnLastWindowClosed(false);
  QWidget window;
  int asked = 0;
  new CloseGuard(&window, probe(100, asked), 20ms);
  window.show();
  QTimer::singleShot(0, [&] { window.close(); });
  EXPECT_EQ(run_for(300ms), 7);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(asked, 1);  // no polling: nothing waits for the job
}

}  // namespace
