/*
 * Decides which process may run on a data folder, by an exclusive flock on a lock file, and lets
 * later starts pass their arguments to that process over a local socket. claim either wins the
 * lock or alternates between asking the holder and trying the lock again until its patience runs
 * out. The winner calls serve, which acknowledges a message before passing its arguments on. A
 * message is one compact JSON array ended by a newline. The lock lasts as long as lock_fd_ stays
 * open, which is until release closes it.
 */
#include "shell/app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"

namespace quorsel::shell {

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
constexpr QByteArrayView kAck = "ok\n";
// A start's arguments fit easily; anything longer is not one of ours.
constexpr qsizetype kMaxMessage = 64 * 1024;

// FNV-1a: the same name in every build, for the same data folder.
uint64_t stable_hash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : s) {
    // Goes through unsigned char because a negative char would be sign-extended and flip the high
    // bits, giving non-ASCII paths another name where char is signed.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// JSON escapes line breaks inside strings, so the newline added here is the only one and marks the
// end: the arguments a and b travel as ["a","b"] plus a newline.
QByteArray message_of(const QStringList& args) {
  return QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + '\n';
}

// A line that is not a JSON array gives an empty list, and an element that is not a string gives
// an empty string.
QStringList args_of(const QByteArray& line) {
  QStringList out;
  for (const auto& v : QJsonDocument::fromJson(line).array()) out.push_back(v.toString());
  return out;
}

}  // namespace

std::string instance_socket_path(const std::string& data_dir) {
  std::string in_data = data_dir + "/" + kSocketName;
  // Strictly less, since sun_path also needs room for the closing NUL: with 108 bytes, a path of
  // 107 still fits.
  if (in_data.size() < sizeof(sockaddr_un::sun_path)) return in_data;
  // Without a private temporary folder the socket stays where it is, and
  // listening fails with a warning: the application still runs.
  const auto temp = core::platform::user_temp_dir();
  if (!temp) return in_data;
  return fmt::format("{}/quorsel-{:016x}.sock", *temp, stable_hash(data_dir));
}

SingleInstance::SingleInstance(std::string data_dir)
    : data_dir_(std::move(data_dir)), socket_(instance_socket_path(data_dir_)) {}

SingleInstance::~SingleInstance() { release(); }

// True only after the acknowledgement has come back, since bytes written may still go unread by a
// holder that is ending. wait_ms bounds each wait, not the whole call.
bool SingleInstance::hand_over(const QStringList& args, int wait_ms) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socket_));
  if (!socket.waitForConnected(wait_ms)) return false;
  socket.write(message_of(args));
  if (!socket.waitForBytesWritten(wait_ms)) return false;
  QByteArray answer;
  while (answer.size() < kAck.size() && socket.waitForReadyRead(wait_ms)) answer += socket.readAll();
  return answer.startsWith(kAck);
}

SingleInstance::Role SingleInstance::claim(const QStringList& args, std::chrono::milliseconds patience) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir_, ec);
  const std::string lock = data_dir_ + "/" + kLockName;
  // O_CLOEXEC keeps the descriptor out of programs started later; one that inherited it would hold
  // the lock past release().
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    core::base::logger::warnf("[shell] 无法创建实例锁 {}: {}；本次启动不检查其它实例", lock, std::strerror(errno));
    return Role::Primary;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      // The holder's process id, for a person looking at the folder.
      const std::string pid = std::to_string(::getpid()) + "\n";
      // Emptied first, or a shorter id would leave digits of a longer one behind. A failed write
      // is ignored: the lock counts, not the content.
      if (::ftruncate(lock_fd_, 0) == 0) (void)!::pwrite(lock_fd_, pid.data(), pid.size(), 0);
      return Role::Primary;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      core::base::logger::warnf("[shell] 实例锁不可用 {}: {}；本次启动不检查其它实例", lock, std::strerror(errno));
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Role::Primary;
    }
    // The holder listens as soon as it has the lock; while it starts or
    // ends, nobody may answer for a moment.
    if (hand_over(args, 1000)) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Role::HandedOver;
    }
    // Checked after an attempt, so even a patience of zero tries the lock and the holder once.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Role::Unanswered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::serve(QObject* owner, std::function<void(const QStringList&)> on_start) {
  auto* server = new QLocalServer(owner);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock: a socket file left there belongs to a process that
  // has ended.
  QLocalServer::removeServer(QString::fromStdString(socket_));
  if (!server->listen(QString::fromStdString(socket_))) {
    core::base::logger::warnf("[shell] 无法监听实例套接字 {}: {}", socket_, server->errorString().toStdString());
    delete server;
    return false;
  }
  auto callback = std::make_shared<std::function<void(const QStringList&)>>(std::move(on_start));
  QObject::connect(server, &QLocalServer::newConnection, server, [server, callback] {
    while (QLocalSocket* peer = server->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, callback] {
        if (peer->bytesAvailable() > kMaxMessage) {
          peer->abort();
          return;
        }
        // A message may arrive in pieces; the next readyRead looks again.
        if (!peer->canReadLine()) return;
        const QByteArray line = peer->readLine(kMaxMessage);
        peer->write(kAck.data(), kAck.size());
        peer->flush();
        peer->disconnectFromServer();
        (*callback)(args_of(line));
      });
    }
  });
  return true;
}

// May be called twice, as the destructor does after an explicit release.
void SingleInstance::release() {
  if (lock_fd_ < 0) return;
  ::close(lock_fd_);
  lock_fd_ = -1;
}

}  // namespace quorsel::shell
