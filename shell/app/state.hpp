#pragma once
// The shell's managed state: the status item and its information entry, each
// in a slot of its own behind its own lock (taken in this order). Empty
// until the status item is shown. Only the GUI thread touches what the slots
// hold.

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <mutex>

namespace quorsel::shell {

struct MenuBar {
  std::mutex mu;
  std::unique_ptr<QSystemTrayIcon> item;
  std::unique_ptr<QMenu> menu;  // the item's menu; goes with the item
};

struct MenuInfo {
  std::mutex mu;
  QPointer<QAction> entry;  // owned by the status item's menu
};

struct ManagedState {
  MenuBar menu_bar;
  MenuInfo menu_info;
};

// Created by the start-up, before anything that may look it up; never
// destroyed.
ManagedState& managed_state();

}  // namespace quorsel::shell
