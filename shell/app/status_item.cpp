/*
 * Builds, refreshes and removes the tray icon with its usage text and menu. menu_bar_apply brings
 * the work to the GUI thread, where show_item or hide_item fills or empties the slots of the
 * managed state. A refresher thread reads the disk and posts the text back to the GUI thread,
 * where show_usage writes it to whatever the slots hold by then. Menu entries arrive at
 * handle_menu_event by identifier. Where both slot locks are held, the menu bar's is taken first.
 */
#include "shell/app/status_item.hpp"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMetaObject>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <thread>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"
#include "shell/app/app.hpp"
#include "shell/app/state.hpp"
#include "shell/commands/system.hpp"

namespace quorsel::shell {

namespace {

constexpr const char* kIconResource = ":/quorsel/menubar.png";

std::pair<uint64_t, uint64_t> read_usage(const StatusItemOptions& o) {
  return o.disk_usage ? o.disk_usage() : core::platform::disk_info();
}

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// An object of the GUI thread that lives as long as the process: refreshers
// post their updates to it, also while the application object goes away.
QObject* gui_anchor() {
  // Needs the application object for its thread. The first call makes the anchor and later
  // refreshers share it.
  static QObject* anchor = [] {
    auto* o = new QObject;
    o->moveToThread(QCoreApplication::instance()->thread());
    return o;
  }();
  return anchor;
}

// Sets the usage text in the item's tooltip and its information entry, each
// slot under its own lock, never both at once. GUI thread.
void show_usage(const QString& text) {
  auto& st = managed_state();
  {
    std::lock_guard lock(st.menu_bar.mu);
    if (st.menu_bar.item) st.menu_bar.item->setToolTip(text);
  }
  {
    std::lock_guard lock(st.menu_info.mu);
    // The QPointer turns null by itself when the menu deletes its action.
    if (st.menu_info.entry) st.menu_info.entry->setText(text);
  }
}

// A refresher: every period, one reading of the disk on its own thread, the
// text handed to the GUI thread. It never ends.
void start_refresher(const StatusItemOptions& options) {
  // Fetched before the thread starts, while the application object that the anchor asks for its
  // thread still exists.
  QObject* anchor = gui_anchor();
  core::base::logger::start_detached_or_stop("status-item refresher", [options, anchor] {
    for (;;) {
      // Sleeps first, because show_item has just set a fresh text.
      std::this_thread::sleep_for(options.refresh_period);
      const auto [total, available] = read_usage(options);
      const QString text = qtext(usage_text(total, available));
      QMetaObject::invokeMethod(
          anchor, [text] { show_usage(text); }, Qt::QueuedConnection);
    }
  });
}

void open_main_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() != QStringLiteral("main")) continue;
    w->show();
    // Clears only the minimized bit, so a maximized window comes back maximized.
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->raise();
    w->activateWindow();
    return;
  }
}

Result<void> show_item(const StatusItemOptions& options) {
  auto& st = managed_state();
  std::lock_guard lock(st.menu_bar.mu);
  // An item already shown keeps its first options and gets no second refresher.
  if (st.menu_bar.item) return {};

  use_app_resources();
  const QPixmap pixmap(QString::fromLatin1(kIconResource));
  // A null pixmap means the resource is missing or cannot be decoded. Like the tray check below,
  // this returns before a slot is touched.
  if (pixmap.isNull()) return Err{fmt::format("加载菜单栏图标失败：{} 无法读取", kIconResource)};
  const QIcon icon(pixmap);

  const auto [total, available] = read_usage(options);
  const QString text = qtext(usage_text(total, available));
  auto menu = std::make_unique<QMenu>();
  QAction* info = menu->addAction(text);
  info->setObjectName(QStringLiteral("menubar-info"));
  info->setEnabled(false);
  menu->addSeparator();
  for (const auto& [id, label] :
       {std::pair{"menubar-open", "打开 quorsel"}, std::pair{"menubar-trash", "在访达中打开废纸篓"},
        std::pair{"menubar-quit", "退出 quorsel"}}) {
    QAction* entry = menu->addAction(QString::fromUtf8(label));
    entry->setObjectName(QString::fromLatin1(id));
    const std::string name = id;
    QObject::connect(entry, &QAction::triggered, entry, [name] { handle_menu_event(name); });
  }

  const bool tray = options.tray_available ? options.tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
  if (!tray) return Err{"创建菜单栏图标失败：桌面没有可用的系统托盘"};
  auto item = std::make_unique<QSystemTrayIcon>(icon);
  item->setObjectName(qtext(kStatusItemId));
  item->setToolTip(text);
  // The tray icon does not take ownership of the menu, so the menu has to be kept in the slot
  // beside it.
  item->setContextMenu(menu.get());
  // Moving the unique_ptr into the slot later does not move the menu itself, so this pointer stays
  // valid for the handler.
  QMenu* shown_menu = menu.get();
  QObject::connect(item.get(), &QSystemTrayIcon::activated, item.get(),
                   [shown_menu](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick) {
                       open_main_window();
                     } else if (reason == QSystemTrayIcon::Trigger) {
                       // The menu opens on a left click too.
                       shown_menu->popup(QCursor::pos());
                     }
                   });
  item->show();

  {
    std::lock_guard info_lock(st.menu_info.mu);
    st.menu_info.entry = info;
  }
  // The slots are still empty here, but the refresher's updates are queued to this thread and
  // cannot run before this function returns.
  start_refresher(options);
  st.menu_bar.menu = std::move(menu);
  st.menu_bar.item = std::move(item);
  return {};
}

Result<void> hide_item() {
  auto& st = managed_state();
  std::lock_guard lock(st.menu_bar.mu);
  if (!st.menu_bar.item) return {};
  // Taken out into locals, so the slots are empty at once while the objects live until the icon is
  // hidden and the information entry cleared.
  auto item = std::move(st.menu_bar.item);
  auto menu = std::move(st.menu_bar.menu);
  item->hide();
  {
    std::lock_guard info_lock(st.menu_info.mu);
    st.menu_info.entry = nullptr;
  }
  return {};
}

// Exceptions become an error here: this may run inside Qt's event loop, and
// DesktopStatusItem::apply is noexcept, so one that got through would end the process.
Result<void> apply_here(bool show, const StatusItemOptions& options) {
  try {
    return show ? show_item(options) : hide_item();
  } catch (const std::exception& e) {
    core::base::logger::panic("status item", e.what());
    return Err{fmt::format("创建菜单栏图标失败：{}", e.what())};
  }
}

class DesktopStatusItem final : public commands::StatusItemControl {
 public:
  Result<void> apply(bool show) noexcept override { return menu_bar_apply(show); }
};

}  // namespace

std::string usage_text(uint64_t total, uint64_t available) {
  const auto usage = commands::disk_usage(total, available);
  // Decimal gigabytes: 500000000000 bytes are shown as 500.0 GB.
  return fmt::format("quorsel · 已用 {:.1f}% · 可用 {:.1f} GB / {:.1f} GB", usage.usage_pct,
                     static_cast<float>(available) / 1e9f, static_cast<float>(total) / 1e9f);
}

std::string menubar_tooltip() {
  const auto [total, available] = core::platform::disk_info();
  return usage_text(total, available);
}

Result<void> menu_bar_apply(bool show, const StatusItemOptions& options) {
  auto* app = QCoreApplication::instance();
  // Without an application no item can be showing, so hiding succeeds and only showing is an
  // error.
  if (app == nullptr) {
    if (!show) return {};
    return Err{"创建菜单栏图标失败：应用尚未启动"};
  }
  // A blocking queued call to the caller's own thread would deadlock, so the GUI thread runs the
  // work directly. Another thread waits below, which keeps the captured references valid.
  if (QThread::currentThread() == app->thread()) return apply_here(show, options);
  Result<void> out;
  QMetaObject::invokeMethod(
      app, [&] { out = apply_here(show, options); }, Qt::BlockingQueuedConnection);
  return out;
}

void handle_menu_event(std::string_view id) {
  if (id == "menubar-open") {
    open_main_window();
  } else if (id == "menubar-trash") {
    // The opener may wait for the file browser: off the GUI thread. Its
    // outcome is not shown.
    core::base::logger::spawn_detached("quorsel-trash", [] { (void)commands::reveal_trash(); });
  } else if (id == "menubar-quit") {
    QCoreApplication::quit();
  }
}

std::shared_ptr<commands::StatusItemControl> status_item_control() {
  static const auto& control = *new std::shared_ptr<commands::StatusItemControl>(std::make_shared<DesktopStatusItem>());
  return control;
}

}  // namespace quorsel::shell
