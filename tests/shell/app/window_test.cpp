/*
 * Checks the main window's geometry and icon, and how the updater's settings are derived from a
 * host and a key. The window test builds its own QApplication, shapes a plain widget from the
 * built configuration and then resizes it to probe the limits. The updater test needs no
 * application: it runs a table of inputs and captures stderr around each call to see whether a
 * warning was printed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include <string>

#include "shell/app/app.hpp"
#include "shell/app/config.hpp"

namespace {

TEST(Window, OpensAt1280By820AndNeverGoesBelow940By640) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "window_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  QWidget window;
  const auto config = quorsel::shell::build_config();
  quorsel::shell::shape_window(window, config.window);
  EXPECT_EQ(window.objectName(), "main");
  EXPECT_EQ(window.windowTitle(), "quorsel");
  EXPECT_EQ(window.size(), QSize(1280, 820));
  // The icon comes from the resources stored in the program.
  EXPECT_FALSE(window.windowIcon().isNull());
  EXPECT_FALSE(quorsel::shell::app_icon().pixmap(QSize(32, 32)).isNull());
  // The default window icon is stored as 32 x 32 raw pixels.
  EXPECT_TRUE(quorsel::shell::app_icon().availableSizes().contains(QSize(32, 32)));
  window.show();
  window.resize(300, 200);
  // Both dimensions are raised to the minimum. The next resize shows that they are limited
  // separately: 900 becomes 940 while 2000 stays.
  EXPECT_EQ(window.size(), QSize(940, 640));
  window.resize(900, 2000);
  EXPECT_EQ(window.size(), QSize(940, 2000));
  window.resize(2560, 1600);  // no maximum
  EXPECT_EQ(window.size(), QSize(2560, 1600));
}

TEST(UpdaterSettings, OnlyTheHostComesFromTheBuildAndTheKeyHasItsLength) {
  namespace sh = quorsel::shell;
  // A key of exactly the required length is kept. One character more or less drops it with a
  // warning, while an empty key is dropped silently.
  const std::string key(sh::kUpdateKeyLength, 'A');
  const struct {
    std::string host;
    std::string key;
    const char* endpoint;
    bool key_kept;
    bool warned;
  } cases[] = {
      {"updates.example.com", key, "https://updates.example.com/quorsel-pro/updater/latest.json", true, false},
      {"updates.example.com:8443", key, "https://updates.example.com:8443/quorsel-pro/updater/latest.json", true, false},
      {"updates.example.com", key + "A", "https://updates.example.com/quorsel-pro/updater/latest.json", false, true},
      {"updates.example.com", key.substr(1), "https://updates.example.com/quorsel-pro/updater/latest.json", false, true},
      {"", key, "", true, false},
      {"updates.example.com", "", "https://updates.example.com/quorsel-pro/updater/latest.json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / key of " + std::to_string(c.key.size()));
    testing::internal::CaptureStderr();
    const sh::UpdaterConfig u = sh::updater_config(c.host, c.key);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(u.endpoint, c.endpoint);
    EXPECT_EQ(u.public_key, c.key_kept ? c.key : "");
    // Both parts are needed: an empty host leaves the endpoint empty, so the updater is not
    // configured even though the key is kept.
    EXPECT_EQ(u.configured(), !c.host.empty() && c.key_kept);
    EXPECT_EQ(err.find("[WARN] [updater] 更新公钥长度为 ") != std::string::npos, c.warned) << err;
  }
}

}  // namespace
