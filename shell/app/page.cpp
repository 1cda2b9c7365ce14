#include "shell/app/page.hpp"

#include "core/logger.hpp"
#include "shell/app/scheme.hpp"

namespace quorsel::shell {

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (is_app_origin(url)) return true;
  core::logger::warnf("[shell] navigation refused: {}", url.toDisplayString().toStdString());
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  core::logger::warn("[shell] new window refused");
  return nullptr;
}

}  // namespace quorsel::shell
