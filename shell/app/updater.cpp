/*
 * Looks for a newer release and installs it over the running program. check parses the endpoint's
 * answer and keeps a newer release in found_; install downloads that release's package, verifies
 * the signature over the bytes in memory and only then passes them to replace_executable. Both
 * return once the request is started and report later through Done, but a refusal made before any
 * request calls Done directly. installing_ admits one download at a time.
 */
#include "shell/app/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include "core/base/logger.hpp"
#include "core/base/minisign.hpp"
#include "shell/commands/args.hpp"

namespace quorsel::shell {

namespace {

using commands::Json;

constexpr int kTimeoutMs = 60'000;

std::string error_json(std::string_view text) { return commands::Reply::rejected(text).json; }

QNetworkRequest request_for(const std::string& url) {
  QNetworkRequest req(QUrl(QString::fromStdString(url)));
  // Limits how long a transfer may stand still, not its total time: a slow package that keeps
  // arriving is not cut off.
  req.setTransferTimeout(kTimeoutMs);
  // Follows redirects, but not from HTTPS down to HTTP.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  return req;
}

}  // namespace

Updater::Updater(UpdaterConfig config, std::string current_version, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      current_version_(std::move(current_version)),
      network_(new QNetworkAccessManager(this)) {}

void Updater::check(Done done) {
  if (!config_.configured()) return done(false, error_json(kNotConfigured));
  if (!QUrl(QString::fromStdString(config_.endpoint)).scheme().startsWith("https")) {
    return done(false, error_json("更新地址不是 HTTPS 地址"));
  }
  QNetworkReply* reply = network_->get(request_for(config_.endpoint));
  // With this object as context, the handler is dropped when the updater is destroyed, and Done is
  // then not called.
  connect(reply, &QNetworkReply::finished, this, [this, reply, done = std::move(done)] {
    // Deleted later rather than now, because the reply is still emitting this signal.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) return done(false, error_json(reply->errorString().toStdString()));
    const QByteArray body = reply->readAll();
    auto release = commands::updates::parse_release(std::string_view(body.constData(), body.size()));
    if (!release.ok()) return done(false, error_json(release.error()));
    auto newer = commands::updates::is_newer(release->version, current_version_);
    if (!newer.ok()) return done(false, error_json(newer.error()));
    if (!*newer) {
      // Forgets an earlier find, so install cannot fetch a release that no longer counts as newer.
      // A check that fails leaves found_ as it was.
      found_.reset();
      return done(true, "null");
    }
    found_ = *release;
    Json update = {{"version", release->version}, {"date", release->pub_date}, {"body", release->notes}};
    core::base::logger::infof("[updater] release {} found", release->version);
    done(true, commands::dump_json(update));
  });
}

void Updater::install(commands::AppHandle app, Done done) {
  if (!config_.configured()) return done(false, error_json(kNotConfigured));
  if (!found_) return done(false, error_json("没有可安装的更新，请先检查更新"));
  if (installing_) return done(false, error_json("更新正在安装"));
  installing_ = true;
  // A copy, because another check may replace or clear found_ while the download runs.
  const auto release = *found_;
  QNetworkReply* reply = network_->get(request_for(release.url));
  struct Progress {
    bool started = false;
    qint64 received = 0;
  };
  auto progress = std::make_shared<Progress>();
  connect(reply, &QNetworkReply::downloadProgress, this, [app, progress](qint64 received, qint64 total) {
    if (!progress->started) {
      progress->started = true;
      // Qt reports -1 for an unknown size; that, like zero, goes out as null.
      const nlohmann::json length = total > 0 ? nlohmann::json(total) : nlohmann::json();
      app.emit("update-download", nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", length}}}});
    }
    // Qt counts from the start while the event carries the difference: reports of 4096 and then
    // 10240 send chunks of 4096 and 6144. A repeated count sends nothing.
    if (received > progress->received) {
      app.emit("update-download",
               nlohmann::json{{"event", "Progress"}, {"data", {{"chunkLength", received - progress->received}}}});
      progress->received = received;
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, app, release, done = std::move(done)] {
    reply->deleteLater();
    // Cleared before the outcome is known, so a failed install can be tried again.
    installing_ = false;
    if (reply->error() != QNetworkReply::NoError) return done(false, error_json(reply->errorString().toStdString()));
    const QByteArray body = reply->readAll();
    const std::string bytes(body.constData(), static_cast<size_t>(body.size()));
    // Says only that the download is complete; whether the package was accepted and installed
    // comes through Done.
    app.emit("update-download", nlohmann::json{{"event", "Finished"}});
    if (auto verified = core::base::minisign::verify(bytes, config_.public_key, release.signature); !verified.ok()) {
      core::base::logger::errorf("[updater] package {} refused: {}", release.version, verified.error());
      return done(false, error_json("更新包签名校验失败：" + verified.error()));
    }
    const std::string target = QCoreApplication::applicationFilePath().toStdString();
    if (auto installed = replace_executable(target, bytes); !installed.ok()) {
      core::base::logger::errorf("[updater] installing {} failed: {}", release.version, installed.error());
      return done(false, error_json(installed.error()));
    }
    core::base::logger::infof("[updater] release {} installed", release.version);
    done(true, "null");
  });
}

Result<void> replace_executable(const std::string& target, const std::string& bytes) {
  // In the target's own folder, since rename cannot cross file systems.
  const std::string temp = target + ".update";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Err{"无法写入更新：" + std::string(std::strerror(errno))};
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from what was accepted.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Err{"无法写入更新：" + std::string(std::strerror(err))};
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask (0755 under 077 gives 0700) and does not apply to a
  // leftover file, so it is set again. fsync comes before the rename, so that a crash does not
  // leave the name on unwritten content.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Err{"无法写入更新：" + std::string(std::strerror(err))};
  }
  ::close(fd);
  // Swaps the name in one step: until it succeeds the old program stays in place, and the running
  // process keeps its old file open afterwards.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Err{"无法安装更新：" + std::string(std::strerror(err))};
  }
  return {};
}

}  // namespace quorsel::shell
