#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QWidget>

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
  window.show();
  window.resize(300, 200);
  EXPECT_EQ(window.size(), QSize(940, 640));
  window.resize(900, 2000);
  EXPECT_EQ(window.size(), QSize(940, 2000));
  window.resize(2560, 1600);  // no maximum
  EXPECT_EQ(window.size(), QSize(2560, 1600));
}

}  // namespace
