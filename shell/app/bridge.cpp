/*
 * Takes the page's requests, checks where the page stands and sends each reply back under the
 * request's id. invoke passes commands to the dispatcher, while shell carries out its operations
 * itself; both put their replies into the shared outbox, whose wake-up posts drain to the GUI
 * thread, where they become signals. ask serves the shell's own code and skips both the origin
 * check and the outbox.
 */
#include "shell/app/bridge.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWebEnginePage>

#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"
#include "shell/app/app.hpp"
#include "shell/app/scheme.hpp"
#include "shell/app/status_item.hpp"
#include "shell/app/updater.hpp"

namespace quorsel::shell {

namespace {
std::string to_std(const QString& s) { return s.toStdString(); }
}  // namespace

// The order of the members matters: app_ is built from outbox_, and dispatcher_ from app_, so each
// must be declared after the one it needs.
Bridge::Bridge(QWebEnginePage* page, Updater* updater, QObject* parent)
    : QObject(parent),
      page_(page),
      updater_(updater),
      // Woken from any thread: schedule one drain on the GUI thread. The
      // bridge lives as long as the process.
      outbox_(std::make_shared<commands::Outbox>(
          [this] { QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection); })),
      app_(outbox_, status_item_control()),
      dispatcher_(app_, commands::DispatchOptions{.workers = 4, .immediate_on_worker = true}) {}

// Judges the address the page shows at the time of the call. A refusal is already answered here
// with ok false, so callers only return.
bool Bridge::from_app_page(const QString& id) {
  if (page_ && is_app_origin(page_->url())) return true;
  core::base::logger::warnf("[shell] request from {} refused", to_std(page_ ? page_->url().toDisplayString() : QString()));
  outbox_->answer(to_std(id), false, commands::Reply::rejected("request refused: not the application's page").json);
  return false;
}

void Bridge::invoke(const QString& id, const QString& name, const QString& argsJson) {
  if (!from_app_page(id)) return;
  const std::string request_id = to_std(id);
  const std::string command = to_std(name);
  // The callback holds its own reference to the queue and not the bridge, so a reply that comes
  // late from a worker still has a place to go.
  auto outbox = outbox_;
  const bool handled = dispatcher_.dispatch(command, to_std(argsJson), [outbox, request_id](const commands::Reply& r) {
    outbox->answer(request_id, r.ok, r.json);
  });
  // False means that no command took the request, so the id gets its rejection here.
  if (!handled) outbox_->answer(request_id, false, commands::Reply::rejected("command " + command + " not found").json);
}

void Bridge::shell(const QString& id, const QString& op, const QString&) {
  if (!from_app_page(id)) return;
  const std::string request_id = to_std(id);
  auto outbox = outbox_;
  auto done = [outbox, request_id](bool ok, std::string json) { outbox->answer(request_id, ok, std::move(json)); };
  if (op == "version") {
    done(true, commands::dump_json(commands::Json(to_std(QCoreApplication::applicationVersion()))));
  } else if (op == "home") {
    // The folder the page writes as "~": HOME when it names a user's folder, else null.
    const auto home = core::base::home::user_home();
    done(true, commands::dump_json(home ? commands::Json(*home) : commands::Json(nullptr)));
  } else if (op == "update_check") {
    updater_->check(done);
  } else if (op == "update_install") {
    updater_->install(app_, done);
  } else if (op == "restart") {
    // Only a refusal is answered. On success the application has been told to quit, and this id
    // gets no reply.
    if (auto failure = request_restart()) done(false, commands::Reply::rejected(*failure).json);
  } else {
    done(false, commands::Reply::rejected("unknown shell operation " + to_std(op)).json);
  }
}

void Bridge::ask(const std::string& name, const std::string& args_json, std::function<void(bool, std::string)> done) {
  auto deliver = [this, done](bool ok, std::string json) {
    // Posting the call brings a worker's answer to the GUI thread. It also means done runs only
    // after ask has returned, even for an unknown command.
    QMetaObject::invokeMethod(this, [done, ok, json = std::move(json)] { done(ok, json); }, Qt::QueuedConnection);
  };
  if (!dispatcher_.dispatch(name, args_json, [deliver](const commands::Reply& r) { deliver(r.ok, r.json); })) {
    deliver(false, commands::Reply::rejected("command " + name + " not found").json);
  }
}

void Bridge::drain() {
  for (const auto& m : outbox_->take()) {
    const QString json = QString::fromStdString(m.json);
    // For an answer, name carries the request id; for an event it is the event's name, and ok is
    // not passed on.
    if (m.kind == commands::OutMessage::Kind::Answer) {
      Q_EMIT answered(QString::fromStdString(m.name), m.ok, json);
    } else {
      Q_EMIT event(QString::fromStdString(m.name), json);
    }
  }
}

}  // namespace quorsel::shell
