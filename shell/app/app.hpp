#pragma once

class QWidget;

namespace quorsel::shell {

struct WindowConfig;

// Gives the window its label, title, inner size and minimum size.
void shape_window(QWidget& window, const WindowConfig& config);

// The desktop application: start-up, the window and the event loop. Does not
// return; the process ends when the application quits.
[[noreturn]] void run(int argc, char** argv);

}  // namespace quorsel::shell
