#pragma once
// Closing the main window while a clean job runs would end the process and
// cut the job off, though the page promises that it goes on. The guard hides
// the window instead and, once the job has ended, quits as the close would
// have. When the application keeps running without a window (the status item
// is shown), closing only hides it, as always.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QWidget;

namespace quorsel::shell {

class CloseGuard final : public QObject {
 public:
  // Asks whether a clean job runs; answers through the callback, on the GUI
  // thread, at once or later.
  using Probe = std::function<void(std::function<void(bool running)>)>;

  CloseGuard(QWidget* window, Probe probe, std::chrono::milliseconds poll = std::chrono::milliseconds(500));

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void closed_while(bool running);
  void poll();

  QWidget* window_;
  Probe probe_;
  QTimer timer_;
  bool asking_ = false;
  bool let_close_ = false;
};

}  // namespace quorsel::shell
