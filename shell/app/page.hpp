#pragma once
// The window's page: it shows only the application's own origin.

#include <QWebEnginePage>

namespace quorsel::shell {

class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  // Navigations outside quorsel://app are refused, whatever started them.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // New windows (window.open, target=_blank) are refused.
  QWebEnginePage* createWindow(WebWindowType type) override;
};

}  // namespace quorsel::shell
