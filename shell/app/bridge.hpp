#pragma once
// The object the page reaches over the web channel. Requests come in as
// invoke (the back end's commands) and shell (the shell's own operations);
// answers and events go out through one ordered queue, drained on the GUI
// thread, as the signals answered and event. JSON travels as text.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "shell/commands/dispatcher.hpp"
#include "shell/commands/outbox.hpp"

class QWebEnginePage;

namespace quorsel::shell {

class Updater;

class Bridge final : public QObject {
  Q_OBJECT
 public:
  // `page` is the only page whose requests are served.
  Bridge(QWebEnginePage* page, Updater* updater, QObject* parent = nullptr);

  // The handle commands send their events through.
  const commands::AppHandle& app() const { return app_; }

  Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& argsJson);
  // "version", "home", "update_check", "update_install", "restart".
  Q_INVOKABLE void shell(const QString& id, const QString& op, const QString& argsJson);

  // Runs one of the back end's commands for the shell itself; `done` gets the
  // answer (ok, JSON text) on the GUI thread.
  void ask(const std::string& name, const std::string& args_json, std::function<void(bool, std::string)> done);

  using QObject::event;

 Q_SIGNALS:
  void answered(const QString& id, bool ok, const QString& json);
  void event(const QString& name, const QString& json);

 private:
  Q_INVOKABLE void drain();
  bool from_app_page(const QString& id);

  QWebEnginePage* page_;
  Updater* updater_;
  std::shared_ptr<commands::Outbox> outbox_;
  commands::AppHandle app_;
  commands::Dispatcher dispatcher_;
};

}  // namespace quorsel::shell
