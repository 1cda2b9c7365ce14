#pragma once
// The application updater: asks the configured endpoint for a newer release,
// downloads its package, accepts it only when its minisign signature verifies
// against the key compiled in, and installs it over the running program.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app/config.hpp"
#include "shell/commands/events.hpp"
#include "shell/commands/updates.hpp"

class QNetworkAccessManager;

namespace quorsel::shell {

class Updater final : public QObject {
  Q_OBJECT
 public:
  // Answers of the updater: ok with a JSON result, or an error text.
  using Done = std::function<void(bool ok, std::string json)>;

  Updater(UpdaterConfig config, std::string current_version, QObject* parent = nullptr);

  // The newer release as {"version","date","body"}, or null when the endpoint
  // offers none. A build without endpoint or key answers an error.
  void check(Done done);

  // Downloads, verifies and installs the release `check` found last. Progress
  // goes out as "update-download" events: {"event":"Started","data":
  // {"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}},
  // {"event":"Finished"}.
  void install(commands::AppHandle app, Done done);

  // The error text of a build without update configuration.
  static constexpr const char* kNotConfigured = "此版本未配置更新源（更新地址和公钥），无法检查更新";

 private:
  UpdaterConfig config_;
  std::string current_version_;
  QNetworkAccessManager* network_;
  std::optional<commands::updates::Release> found_;
  bool installing_ = false;
};

// Replaces the file at `target` with `bytes` through a temporary file in the
// same folder and an atomic rename; the new file is executable.
Result<void> replace_executable(const std::string& target, const std::string& bytes);

}  // namespace quorsel::shell
