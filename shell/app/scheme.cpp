/*
 * Defines the application's own URL scheme and serves the stored page files through it. The origin
 * test here is also what the page and the bridge use to decide what they accept.
 */
#include "shell/app/scheme.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/app/assets.hpp"
#include "shell/app/config.hpp"

namespace quorsel::shell {

// Must run before the QApplication is created, since the web engine reads the registered schemes
// when it starts.
void register_app_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // A secure context of its own origin; no access to local files.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) && url.port() == -1 &&
         url.userInfo().isEmpty();
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_app_origin(url) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path excludes query and fragment, so /index.html?x=1 finds /index.html.
  const QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
  const Asset* asset = find_asset(std::string_view(path.constData(), static_cast<size_t>(path.size())));
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job owns the buffer and frees it. The bytes are not copied, so they must outlive the
  // reply.
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(asset->bytes.data()),
                                        static_cast<qsizetype>(asset->bytes.size())));
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray(asset->mime.data(), static_cast<qsizetype>(asset->mime.size())), body);
}

}  // namespace quorsel::shell
