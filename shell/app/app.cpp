#include "shell/app/app.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/process.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/platform/platform.hpp"
#include "shell/app/bridge.hpp"
#include "shell/app/close_guard.hpp"
#include "shell/app/config.hpp"
#include "shell/app/page.hpp"
#include "shell/app/scheme.hpp"
#include "shell/app/setup.hpp"
#include "shell/app/single_instance.hpp"
#include "shell/app/state.hpp"
#include "shell/app/updater.hpp"

// The compiled resources sit in a static library, whose unreferenced objects
// the linker leaves out: naming their initialiser here keeps them in every
// program that shows the window. (Q_INIT_RESOURCE must stand outside any
// namespace.)
static void init_app_resources() { Q_INIT_RESOURCE(resources); }

namespace quorsel::shell {

namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;
// How long a second start keeps trying to reach the first (which may be
// starting, or ending for a restart) before it gives up.
constexpr std::chrono::seconds kInstancePatience{15};

std::atomic<bool> RESTART_REQUESTED{false};

std::string self_path() { return QCoreApplication::applicationFilePath().toStdString(); }

[[noreturn]] void fatal(const char* message) {
  core::base::logger::panic("shell start-up", message);
  end_process(101);
}

// The configuration is built on a thread of its own with an 8 MiB stack.
ShellConfig build_config_on_thread() {
  struct Job {
    std::optional<ShellConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    core::base::logger::set_thread_name("quorsel-config");
    auto* j = static_cast<Job*>(arg);
    core::base::logger::run_guarded("shell configuration", [j] { j->config = build_config(); });
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the generated shell configuration panicked during its creation\n");
    end_process(101);
  }
  return std::move(*job.config);
}

// The page reaches the bridge through the web channel's script and a promise
// of the bridge object that the shim awaits.
QString bridge_script() {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel_js.open(QIODevice::ReadOnly)) fatal("the web channel script is missing");
  return QString::fromUtf8(channel_js.readAll()) + QStringLiteral(R"JS(
;(function () {
  if (window.__quorselBridge) return;
  window.__quorselBridge = new Promise(function (resolve, reject) {
    var tries = 0;
    (function connect() {
      if (typeof qt !== 'undefined' && qt.webChannelTransport) {
        var channel = new QWebChannel(qt.webChannelTransport, function (c) { resolve(c.objects.bridge); });
        // The transport outlives a document: after a refused navigation the
        // new document may receive answers to the old one's calls. Those
        // belong to no call of this document and are dropped.
        var handle = channel.handleResponse;
        channel.handleResponse = function (message) {
          if (typeof channel.execCallbacks[message.id] === 'function') handle.call(channel, message);
        };
      } else if (++tries > 1000) {
        reject('the desktop shell is not available');
      } else {
        setTimeout(connect, 5);
      }
    })();
  });
})();
)JS");
}

QWebEngineProfile* make_profile(const ShellConfig& config, QObject* parent) {
  auto* profile = new QWebEngineProfile(QString::fromStdString(config.profile_name), parent);
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(profile));
  auto* s = profile->settings();
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  // Nothing is downloaded through the page.
  QObject::connect(profile, &QWebEngineProfile::downloadRequested,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });

  QWebEngineScript script;
  script.setName(QStringLiteral("quorsel-bridge"));
  script.setSourceCode(bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile->scripts()->insert(script);
  return profile;
}

// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C) quit the application the
// normal way, so the page's storage and the log are written out.
void quit_on_signals(QApplication* app) {
  static int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier] {
    notifier->setEnabled(false);
    core::base::logger::info("[shell] quit requested by a signal");
    QApplication::quit();
  });
  struct sigaction sa = {};
  sa.sa_handler = [](int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fds[1], &byte, 1);
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Libraries (the web engine among them) leave descriptors open across exec;
// the restarted program must not inherit them (a listening socket would keep
// its port from it).
void close_on_exec_everything() {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::optional<std::string> request_restart() {
  const std::string self = self_path();
  if (::access(self.c_str(), X_OK) != 0) {
    const std::string why = std::string("无法重新启动：") + std::strerror(errno);
    core::base::logger::errorf("[shell] restart refused: {}", why);
    return why;
  }
  RESTART_REQUESTED = true;
  QApplication::quit();
  return std::nullopt;
}

void end_process(int code) {
  core::base::logger::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void use_app_resources() {
  static const bool ready = (init_app_resources(), true);
  (void)ready;
}

QIcon app_icon() {
  use_app_resources();
  QIcon icon(QStringLiteral(":/quorsel/icon.png"));
  // The default window icon: 32 x 32 pixels stored raw (RGBA, 4096 bytes).
  QFile raw(QStringLiteral(":/quorsel/icon-32.rgba"));
  constexpr int kSide = 32;
  if (raw.open(QIODevice::ReadOnly)) {
    const QByteArray pixels = raw.readAll();
    if (pixels.size() == kSide * kSide * 4) {
      const QImage image(reinterpret_cast<const uchar*>(pixels.constData()), kSide, kSide, QImage::Format_RGBA8888);
      icon.addPixmap(QPixmap::fromImage(image.copy()));
    }
  }
  return icon;
}

void shape_window(QWidget& window, const WindowConfig& config) {
  window.setObjectName(QString::fromStdString(config.label));
  window.setWindowTitle(QString::fromStdString(config.title));
  window.setWindowIcon(app_icon());
  window.setMinimumSize(config.min_width, config.min_height);
  window.resize(config.width, config.height);
}

void run(int argc, char** argv) {
  // 1. The application log.
  core::base::logger::init();
  // 2. The background data-parallel pool; start-up goes on whatever it answers.
  core::engine::install_background_pool();

  // The shell's fixed configuration, built on a thread of its own.
  const ShellConfig config = build_config_on_thread();

  // 3. The application, with its identity.
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setApplicationName(QString::fromStdString(config.product_name));
  QCoreApplication::setApplicationVersion(QString::fromStdString(config.version));
  QGuiApplication::setDesktopFileName(QString::fromStdString(config.identifier));
  auto* app = new QApplication(argc, argv);
  QApplication::setWindowIcon(app_icon());

  // One application per data folder: a later start hands its arguments to
  // the running one, which raises its window, and ends here.
  auto& instance = *new SingleInstance(core::base::home::data_dir());
  switch (instance.claim(QCoreApplication::arguments().mid(1), kInstancePatience)) {
    case SingleInstance::Role::Primary:
      break;
    case SingleInstance::Role::HandedOver:
      core::base::logger::info("[shell] 已有实例在运行，已交给它并退出");
      end_process(0);
    case SingleInstance::Role::Unanswered:
      core::base::logger::error("[shell] 已有实例持有实例锁但没有应答，本次启动退出");
      std::fprintf(stderr, "quorsel is already running for this home folder but does not answer\n");
      end_process(1);
  }

  // 4. The managed state, before anything can look it up.
  managed_state();

  // 5. The updater (the page drives it and the restart through the bridge).
  auto* updater = new Updater(config.updater, config.version, app);

  // The window "main" with the stored page, and 6. the command dispatcher
  // behind the bridge.
  QWebEngineProfile* profile = make_profile(config, app);
  auto* view = new QWebEngineView;
  auto* page = new AppPage(profile, view);
  view->setPage(page);
  auto* bridge = new Bridge(page, updater, app);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  // A close during a clean job waits for the job (its status comes from the
  // command the page uses; a failed answer counts as no job).
  new CloseGuard(view, [bridge](std::function<void(bool)> answer) {
    bridge->ask("clean_status", "{}", [answer](bool ok, const std::string& json) {
      bool running = false;
      if (ok) {
        const auto status = nlohmann::json::parse(json, nullptr, false);
        running = status.is_object() && status.contains("running") && status["running"].is_boolean() &&
                  status["running"].get<bool>();
      }
      answer(running);
    });
  });

  shape_window(*view, config.window);
  instance.serve(app, [view](const QStringList& args) {
    core::base::logger::infof("[shell] 另一次启动交来参数 {}，显示窗口", args.join(QLatin1Char(' ')).toStdString());
    view->show();
    view->setWindowState((view->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    view->raise();
    view->activateWindow();
  });
  const QUrl home(QString::fromStdString(config.window.page));
  // The engine commits a few navigations without asking the page (about:blank
  // for one); whatever ends up shown outside the app's origin is replaced by
  // the app's page.
  QObject::connect(page, &QWebEnginePage::urlChanged, page, [page, home](const QUrl& url) {
    if (url.isEmpty() || is_app_origin(url)) return;
    core::base::logger::warnf("[shell] left the application's page for {}; going back", url.toDisplayString().toStdString());
    page->setUrl(home);
  });
  view->setUrl(home);
  view->show();

  // 7. The status item's menu entries reach handle_menu_event when it is shown.
  // 8. The setup hook, once, on the GUI thread after the window exists.
  QTimer::singleShot(0, app, [bridge] { run_setup(bridge->app()); });

  quit_on_signals(app);

  // 11. The event loop. Quitting closes the page and its profile, so the web
  //     engine writes the page's storage out, then ends the process without
  //     running static destructors under threads that may still work.
  core::base::logger::infof("[shell] {} {} started", config.identifier, config.version);
  const int code = app->exec();
  delete view;
  delete profile;
  const std::string self = self_path();
  // Ending the application shuts the web engine down: its storage threads
  // write the page's storage out and are joined before we go on. Only then
  // may another process have the data folder.
  delete app;
  instance.release();
  if (RESTART_REQUESTED) {
    // Started only now, so the new process finds the page's storage free.
    close_on_exec_everything();
    if (auto failure = core::base::process::launch_detached({self})) {
      core::base::logger::errorf("[shell] restart failed: {}", *failure);
    } else {
      core::base::logger::info("[shell] restarting");
    }
  }
  core::base::logger::infof("[shell] quit ({})", code);
  end_process(code);
}

}  // namespace quorsel::shell
