// Entry points of the console GUI for the program's modes: whether a display can be used, and
// the run of the window (connect over the console link, then the main window until it closes).
#pragma once

#include <memory>
#include <string>

namespace quilo::gui {

// False (with the reason) when no display is reachable: neither DISPLAY nor WAYLAND_DISPLAY is
// set (and no offscreen platform was asked for), or the platform plugin cannot start.
bool display_available(std::string* why);

struct GuiRun {
  std::string settings_file;
  int control_fd = -1;      // the instance's hand-over socket ("show", "close"), or -1
  bool in_process = false;  // the services run in this process; closing the window stops them
  int connect_seconds = 0;  // keep trying to connect this long (the services may be starting)
};

class GuiLink;
class MainWindow;

// The link and the (not yet shown) main window, built as a run builds them.
struct OpenWindow {
  std::unique_ptr<GuiLink> link;
  std::unique_ptr<MainWindow> window;
  ~OpenWindow();
};
// Connects (the console link's start-up exchange included) and builds the window; false with
// the user's message in error when the link could not be made. Needs a QApplication.
bool open_window(const GuiRun& run, OpenWindow* out, std::string* error);

// Runs the window; returns the process exit code (1 when the link could not be made).
int run_window(int argc, char** argv, const GuiRun& run);

}  // namespace quilo::gui
