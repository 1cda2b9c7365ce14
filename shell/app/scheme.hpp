#pragma once
// Serves the stored page under quorsel://app/.

#include <QWebEngineUrlSchemeHandler>

class QUrl;

namespace quorsel::shell {

// Registers the scheme with the web engine. Must run before the application
// object exists.
void register_app_scheme();

// True for addresses of the page's own origin (quorsel://app).
bool is_app_origin(const QUrl& url);

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  // Answers GET requests of the app's origin from the stored table; an
  // unknown key fails as not found, anything else as denied.
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace quorsel::shell
