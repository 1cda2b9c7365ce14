/*
 * Keeps the window on the application's origin by answering the engine's questions about
 * navigations and new windows, logging each refusal.
 */
#include "shell/app/page.hpp"

#include "core/base/logger.hpp"
#include "shell/app/scheme.hpp"

namespace quorsel::shell {

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (is_app_origin(url)) return true;
  core::base::logger::warnf("[shell] navigation refused: {}", url.toDisplayString().toStdString());
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  core::base::logger::warn("[shell] new window refused");
  // Without a page to load into, the engine opens nothing.
  return nullptr;
}

}  // namespace quorsel::shell
