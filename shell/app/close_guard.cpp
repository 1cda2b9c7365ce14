/*
 * Holds back a window's close event until an asynchronous probe has said whether a job runs. With
 * no job the close is repeated and let through; otherwise the window is hidden and a timer repeats
 * the probe until the job ends, then quits.
 */
#include "shell/app/close_guard.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QWidget>

#include "core/base/logger.hpp"

namespace quorsel::shell {

CloseGuard::CloseGuard(QWidget* window, Probe probe, std::chrono::milliseconds poll)
    : QObject(window), window_(window), probe_(std::move(probe)) {
  timer_.setInterval(static_cast<int>(poll.count()));
  connect(&timer_, &QTimer::timeout, this, [this] { this->poll(); });
  window_->installEventFilter(this);
}

bool CloseGuard::eventFilter(QObject* watched, QEvent* event) {
  // let_close_ is set only around the guard's own close call, whose event must pass here instead
  // of starting another probe.
  if (watched != window_ || event->type() != QEvent::Close || let_close_) return false;
  // The answer decides; until then the window stays.
  event->ignore();
  if (!asking_) {
    asking_ = true;
    // The answer may come after the guard is gone with its window; the pointer is then null.
    QPointer<CloseGuard> self(this);
    probe_([self](bool running) {
      if (self) self->closed_while(running);
    });
  }
  return true;
}

void CloseGuard::closed_while(bool running) {
  asking_ = false;
  if (!running || !QGuiApplication::quitOnLastWindowClosed()) {
    let_close_ = true;
    window_->close();
    let_close_ = false;
    return;
  }
  core::base::logger::info("[shell] window closed during a clean: the application quits when the clean has ended");
  window_->hide();
  timer_.start();
}

void CloseGuard::poll() {
  // A tick is skipped while an answer is outstanding, so slow probes do not pile up.
  if (asking_) return;
  asking_ = true;
  QPointer<CloseGuard> self(this);
  probe_([self](bool running) {
    if (!self) return;
    self->asking_ = false;
    if (running) return;
    self->timer_.stop();
    core::base::logger::info("[shell] the clean has ended: quitting");
    QApplication::quit();
  });
}

}  // namespace quorsel::shell
