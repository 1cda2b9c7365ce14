#pragma once
// One application per data folder. The first start takes a lock file in the
// data folder and listens on a local socket; a later start with the same data
// folder finds the lock taken, hands its arguments to the first over the
// socket (which raises its window) and exits, so two processes never share
// the page's storage.

#include <QStringList>

#include <chrono>
#include <functional>
#include <string>

class QObject;

namespace quorsel::shell {

// The local socket of a data folder: "instance.sock" in it, or, when that
// path is too long for a socket, a name derived from the data folder in the
// per-user temporary folder.
std::string instance_socket_path(const std::string& data_dir);

class SingleInstance {
 public:
  enum class Role {
    Primary,     // this process holds the lock: it runs and serves later starts
    HandedOver,  // the running one took our arguments: this process ends
    Unanswered,  // the lock is held but nobody answered in time
  };

  explicit SingleInstance(std::string data_dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock, else hands `args` to its holder, trying again (the holder
  // may be starting or ending) until `patience` has passed. A data folder
  // where no lock can be made lets this process run alone, with a warning.
  Role claim(const QStringList& args, std::chrono::milliseconds patience);

  // As the holder: listens for later starts and calls `on_start` with their
  // arguments on the calling thread. The listener is a child of `owner` and
  // ends with it. False when the socket cannot listen.
  bool serve(QObject* owner, std::function<void(const QStringList&)> on_start);

  // Gives the lock up: only once the page's storage is written out (and
  // before a restart starts the next process).
  void release();

 private:
  bool hand_over(const QStringList& args, int wait_ms);

  std::string data_dir_;
  std::string socket_;
  int lock_fd_ = -1;
};

}  // namespace quorsel::shell
