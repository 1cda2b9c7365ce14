#pragma once

#include <optional>
#include <string>

class QIcon;
class QWidget;

namespace quorsel::shell {

struct WindowConfig;

// Registers the resources stored in the program (once; any thread).
void use_app_resources();

// The application's icon, from the resources stored in the program.
QIcon app_icon();

// Gives the window its label, title, icon, inner size and minimum size.
void shape_window(QWidget& window, const WindowConfig& config);

// The desktop application: start-up, the window and the event loop. Does not
// return; the process ends when the application quits.
[[noreturn]] void run(int argc, char** argv);

// Quits the application and starts it again once this one has closed its
// page; answers why not when the program cannot be started (nothing quits).
std::optional<std::string> request_restart();

// Flushes the log and ends the process with `code`, without running static
// destructors under threads that are still working.
[[noreturn]] void end_process(int code);

}  // namespace quorsel::shell
