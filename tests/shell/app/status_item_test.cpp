// The status item, offscreen, with the tray check, the refresh period and the
// disk reading injected: one item at a time, a refresher per show, the menu,
// the usage text and what the entries do.

#include "shell/app/status_item.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/platform/trash.hpp"
#include "shell/app/state.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_home.hpp"

namespace shell = quorsel::shell;
using std::chrono::milliseconds;

namespace {

// One application per test process, never destroyed: the status item's slots
// outlive every test body.
QApplication& app() {
  // The lambda runs on the first call only, and the thread that makes that call becomes the GUI
  // thread. The platform variable has to be in place before the constructor runs, since Qt picks
  // its platform plugin there.
  static QApplication* instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so all three
    // must be static rather than locals of the lambda.
    static int argc = 1;
    static char name[] = "status_item_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// Runs the event loop until `done` holds or `limit` passes.
template <class F>
bool pump_until(F done, milliseconds limit = milliseconds(10000)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    // The condition is tested before the clock on each pass, so one that came true during the last
    // batch of events still counts as success even when the limit has passed.
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void pump_for(milliseconds span) {
  // The condition never holds, so the loop always runs for the whole span; the false it returns
  // means nothing here.
  pump_until([] { return false; }, span);
}

// A disk whose every reading differs: the n-th reading answers n GB
// available of 1000 GB, and remembers the thread that asked.
struct Disk {
  // Guards the two fields below: refresher threads read the disk while the test thread looks at
  // who has read it.
  std::mutex mu;
  std::map<uint64_t, std::thread::id> reader;  // n -> thread
  uint64_t next = 1;

  std::pair<uint64_t, uint64_t> read() {
    std::lock_guard lock(mu);
    // Numbers start at 1 and are handed out under the lock, so a number found in a displayed text
    // identifies one reading and the thread that made it.
    const uint64_t n = next++;
    reader[n] = std::this_thread::get_id();
    return {1000'000'000'000, n * 1'000'000'000};
  }
  // The threads other than this one that read the disk.
  std::set<std::thread::id> refreshers() {
    std::lock_guard lock(mu);
    std::set<std::thread::id> out;
    for (const auto& [n, t] : reader) {
      // Readings made on the calling thread are left out, so only background threads remain in the
      // set when a test body asks.
      if (t != std::this_thread::get_id()) out.insert(t);
    }
    return out;
  }
  std::thread::id reader_of(const QString& text) {
    // "... · 可用 N.0 GB / 1000.0 GB"
    const auto from = text.indexOf(QStringLiteral("可用 ")) + 3;
    // The label is three UTF-16 units long, hence the offset above; "可用 7.0 GB / 1000.0 GB" yields
    // 7. Text without a number yields 0, which is never a reading.
    const auto n = text.mid(from, text.indexOf(QStringLiteral(".0 GB /")) - from).toULongLong();
    std::lock_guard lock(mu);
    // A default id stands for no thread, so a text that matches no reading cannot be mistaken for
    // a refresher's work.
    return reader.count(n) != 0 ? reader[n] : std::thread::id();
  }
};

// The lambda holds its own reference to the disk, which keeps it alive for a refresher that still
// reads after the test body has ended. The short default period lets several refreshes happen
// within a test.
shell::StatusItemOptions options(const std::shared_ptr<Disk>& disk, milliseconds period = milliseconds(20),
                                 bool tray = true) {
  shell::StatusItemOptions o;
  o.refresh_period = period;
  o.tray_available = [tray] { return tray; };
  o.disk_usage = [disk] { return disk->read(); };
  return o;
}

QSystemTrayIcon* item() { return shell::managed_state().menu_bar.item.get(); }
QAction* info_entry() { return shell::managed_state().menu_info.entry.data(); }

// Finds a menu entry by its object name, not its visible text; null when there is no item, no menu
// or no such entry.
QAction* entry(const char* id) {
  QMenu* menu = item() != nullptr ? item()->contextMenu() : nullptr;
  if (menu == nullptr) return nullptr;
  for (QAction* a : menu->actions()) {
    if (a->objectName() == QLatin1String(id)) return a;
  }
  return nullptr;
}

TEST(StatusItem, UsageTextOfTheTwoReadings) {
  // A total of zero must give 0.0% rather than a division by zero. The next case works out as (931
  // - 500) / 931 = 46.3%, and the last, with more available than the total, stops at 0.0% instead
  // of going negative.
  EXPECT_EQ(shell::usage_text(0, 0), "quorsel · 已用 0.0% · 可用 0.0 GB / 0.0 GB");
  EXPECT_EQ(shell::usage_text(931'000'000'000, 500'000'000'000), "quorsel · 已用 46.3% · 可用 500.0 GB / 931.0 GB");
  EXPECT_EQ(shell::usage_text(100, 200), "quorsel · 已用 0.0% · 可用 0.0 GB / 0.0 GB");
}

TEST(StatusItem, ShowingTwiceMakesOneItemAndOneRefresher) {
  app();
  auto disk = std::make_shared<Disk>();
  ASSERT_TRUE(shell::menu_bar_apply(true, options(disk)));
  QSystemTrayIcon* first = item();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(shell::menu_bar_apply(true, options(disk)));
  EXPECT_EQ(item(), first);
  ASSERT_TRUE(pump_until([&] { return !disk->refreshers().empty(); }));
  // Fifteen refresh periods of 20 ms: a second refresher, had the repeated show started one, would
  // have read the disk by now.
  pump_for(milliseconds(300));
  EXPECT_EQ(disk->refreshers().size(), 1u);
}

TEST(StatusItem, ShowHideShowLeavesTwoRefreshersUpdatingTheNewItem) {
  app();
  auto disk = std::make_shared<Disk>();
  ASSERT_TRUE(shell::menu_bar_apply(true, options(disk)));
  // Hiding empties both slots but does not end the first show's refresher. The next show adds
  // another, and both then write to the new entry.
  ASSERT_TRUE(shell::menu_bar_apply(false, options(disk)));
  EXPECT_EQ(item(), nullptr);
  EXPECT_EQ(info_entry(), nullptr);
  ASSERT_TRUE(shell::menu_bar_apply(true, options(disk)));
  ASSERT_NE(item(), nullptr);
  QAction* info = info_entry();
  ASSERT_NE(info, nullptr);

  std::set<std::thread::id> updaters;
  // The text names the reading it was made from, so each change of the entry can be traced back to
  // the thread that made that reading.
  QObject::connect(info, &QAction::changed, info, [&] { updaters.insert(disk->reader_of(info->text())); });
  ASSERT_TRUE(pump_until([&] { return updaters.size() >= 2; }));
  // Each background thread that read the disk has also updated the entry; a refresher still bound
  // to the removed item would be missing from the updaters.
  EXPECT_EQ(disk->refreshers(), updaters);
  // The tooltip follows the same readings.
  ASSERT_TRUE(pump_until([&] { return item()->toolTip() == info->text(); }));
  EXPECT_NE(disk->reader_of(item()->toolTip()), std::this_thread::get_id());
}

TEST(StatusItem, HidingWithNothingShownChangesNothing) {
  app();
  auto disk = std::make_shared<Disk>();
  EXPECT_TRUE(shell::menu_bar_apply(false, options(disk)));
  EXPECT_EQ(item(), nullptr);
  EXPECT_EQ(info_entry(), nullptr);
  // Ten periods, long enough for a refresher started by mistake to show up in the disk's record.
  pump_for(milliseconds(200));
  EXPECT_TRUE(disk->refreshers().empty());
}

TEST(StatusItem, WithoutATrayCreationFailsAndLeavesBothSlotsEmpty) {
  app();
  auto disk = std::make_shared<Disk>();
  const auto r = shell::menu_bar_apply(true, options(disk, milliseconds(20), false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "创建菜单栏图标失败：桌面没有可用的系统托盘");
  EXPECT_EQ(item(), nullptr);
  EXPECT_EQ(info_entry(), nullptr);
  pump_for(milliseconds(200));
  EXPECT_TRUE(disk->refreshers().empty());

  // The real check: an offscreen desktop has no tray, and the command layer
  // gets the same answer through its control.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  // The control takes no injected options, so the answer comes from the desktop itself.
  const auto through_control = shell::status_item_control()->apply(true);
  ASSERT_FALSE(through_control);
  EXPECT_EQ(through_control.error(), "创建菜单栏图标失败：桌面没有可用的系统托盘");
}

TEST(StatusItem, TheItemAndItsMenu) {
  app();
  auto disk = std::make_shared<Disk>();
  // With a period of an hour the first reading is the only one during the test, which fixes the
  // texts: 1 GB available of 1000 GB is 99.9% used.
  ASSERT_TRUE(shell::menu_bar_apply(true, options(disk, std::chrono::hours(1))));
  ASSERT_NE(item(), nullptr);
  EXPECT_EQ(item()->objectName(), "quorsel-menubar");
  EXPECT_EQ(item()->toolTip(), "quorsel · 已用 99.9% · 可用 1.0 GB / 1000.0 GB");
  EXPECT_FALSE(item()->icon().isNull());
  EXPECT_TRUE(item()->icon().availableSizes().contains(QSize(128, 128)));

  struct Want {
    QString id, text;
    bool separator, enabled;
  };
  // Listed in menu order, since the loop compares by position. The information entry is disabled
  // because it only shows text.
  const std::vector<Want> want = {
      {"menubar-info", "quorsel · 已用 99.9% · 可用 1.0 GB / 1000.0 GB", false, false},
      {"", "", true, true},
      {"menubar-open", "打开 quorsel", false, true},
      {"menubar-trash", "在访达中打开废纸篓", false, true},
      {"menubar-quit", "退出 quorsel", false, true},
  };
  const auto actions = item()->contextMenu()->actions();
  ASSERT_EQ(static_cast<size_t>(actions.size()), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const QAction* a = actions[static_cast<qsizetype>(k)];
    EXPECT_EQ(a->objectName(), want[k].id) << k;
    EXPECT_EQ(a->isSeparator(), want[k].separator) << k;
    if (!want[k].separator) {
      EXPECT_EQ(a->text(), want[k].text) << k;
    }
    EXPECT_EQ(a->isEnabled(), want[k].enabled) << k;
    EXPECT_TRUE(a->shortcut().isEmpty()) << k;
  }
  EXPECT_EQ(info_entry(), actions[0]);
}

TEST(StatusItem, EntriesOpenTheWindowOpenTheTrashAndQuit) {
  app();
  quorsel::test::TempHome home;
  quorsel::test::FakeTools tools;
  auto disk = std::make_shared<Disk>();
  ASSERT_TRUE(shell::menu_bar_apply(true, options(disk, std::chrono::hours(1))));

  // The window is not passed to the status item; the entry has to find it itself, and the object
  // name set here is what marks it as the main window.
  QWidget window;
  window.setObjectName(QStringLiteral("main"));
  window.showMinimized();
  entry("menubar-open")->trigger();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
  window.hide();
  Q_EMIT item()->activated(QSystemTrayIcon::Context);  // not a double click
  EXPECT_FALSE(window.isVisible());
  Q_EMIT item()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(window.isVisible());

  entry("menubar-trash")->trigger();
  const std::string opened = "xdg-open\t" + quorsel::core::platform::trash::home_trash_files_dir();
  // The exact comparison also rules out a second call; a tab separates the tool from its argument.
  EXPECT_TRUE(pump_until([&] { return tools.calls() == std::vector<std::string>{opened}; })) << tools.calls().size();

  // The trigger is queued so that it fires inside exec(): asking the application to quit before
  // its loop runs has no effect. A proper quit returns 0, while the fallback timer's 7 shows that
  // it never came.
  QTimer::singleShot(0, [] { entry("menubar-quit")->trigger(); });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });  // a quit that never came
  EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST(StatusItem, ACallerOnAnotherThreadWaitsForTheGuiThread) {
  app();
  auto disk = std::make_shared<Disk>();
  std::atomic<bool> done = false;
  // Starts as an error, so the test passes only if the other thread really stored a success.
  quorsel::Result<void> answer = quorsel::Err{"not run"};
  std::thread caller([&] {
    answer = shell::menu_bar_apply(true, options(disk, std::chrono::hours(1)));
    done = true;
  });
  // The caller is blocked until this thread handles its request, so events must be pumped before
  // the join; joining first would deadlock.
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  caller.join();
  EXPECT_TRUE(answer) << answer.error();
  ASSERT_NE(item(), nullptr);
  EXPECT_EQ(item()->thread(), app().thread());
}

}  // namespace
