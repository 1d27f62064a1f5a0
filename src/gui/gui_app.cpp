/*
 * Starts the console window: checks that a display can be used, connects to the service while it
 * may still be starting, hands the connected socket to a GuiLink and builds the main window on it.
 * A control socket, when given, lets another start of the program bring the window forward or
 * close it. run_window ties these together under one QApplication and maps the event loop's result
 * to an exit code.
 */
#include "gui/gui_app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "gui/gui_link.h"
#include "gui/main_window.h"
#include "link/console_client.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace quilo::gui {

bool display_available(std::string* why) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // A prefix match, so an "offscreen" or "minimal" platform with options after its name needs no
  // display variable.
  const bool headless_platform = platform && (std::strncmp(platform, "offscreen", 9) == 0 || std::strncmp(platform, "minimal", 7) == 0);
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!headless_platform && (!x || !*x) && (!w || !*w)) {
    if (why) *why = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    return false;
  }
  return true;
}

namespace {

// Answers the hand-over requests of a second start ("show") or -kill ("close").
void serve_control(int control_fd, MainWindow* w) {
  if (control_fd < 0) return;
  auto* n = new QSocketNotifier(static_cast<qintptr>(control_fd), QSocketNotifier::Read, w);
  QObject::connect(n, &QSocketNotifier::activated, w, [control_fd, w] {
    // One request per connection: at most 63 bytes are read with a 2-second timeout, trailing CR
    // and LF are dropped, and "ok" is answered and the connection closed before acting; any
    // request but "close", an empty one included, shows and raises the window.
    UniqueFd client(::accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    const int c = client.get();
    struct timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    ssize_t r = ::recv(c, buf, sizeof buf - 1, 0);
    std::string req = r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
    while (!req.empty() && (req.back() == '\n' || req.back() == '\r')) req.pop_back();
    ssize_t s = ::send(c, "ok\n", 3, MSG_NOSIGNAL);
    (void)s;
    client.reset();
    if (req == "close") {
      w->close();
    } else {
      w->showNormal();
      w->raise();
      w->activateWindow();
    }
  });
}

}  // namespace

OpenWindow::~OpenWindow() {
  // The window goes first because it holds a raw pointer to the link.
  window.reset();
  link.reset();
}

bool open_window(const GuiRun& run, OpenWindow* out, std::string* error) {
  ConsoleClient client;
  const std::string password = console_password_from(run.settings_file);
  const uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(run.connect_seconds) * 1000;
  bool ok = client.connect_service(run.settings_file, password);
  // Only errors starting with "Can't connect" are retried, every 100 ms until connect_seconds have
  // passed; with 0 there is a single try, and any other error ends at once.
  while (!ok && monotonic_ms() < deadline && client.error().rfind("Can't connect", 0) == 0) {
    sleep_ms(100);
    ok = client.connect_service(run.settings_file, password);
  }
  if (!ok) {
    if (error) *error = client.error();
    return false;
  }
  WindowStart start;
  start.settings_file = run.settings_file;
  start.settings = client.global_settings();
  start.dhcp_settings = client.dhcp_settings();
  start.running = client.running_services();
  start.early = client.startup_messages();
  start.in_process = run.in_process;
  out->link = std::make_unique<GuiLink>();
  // The link gets its own duplicate of the descriptor, since the client closes its copy right
  // after.
  out->link->attach(::dup(client.fd()));
  client.close();
  out->window = std::make_unique<MainWindow>(out->link.get(), start);
  return true;
}

int run_window(int argc, char** argv, const GuiRun& run) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quilo"));
  QApplication::setQuitOnLastWindowClosed(true);
  OpenWindow w;
  std::string error;
  if (!open_window(run, &w, &error)) {
    QMessageBox::critical(nullptr, QStringLiteral("Quilo v3.2.0"), QString::fromStdString(error));
    return 1;
  }
  MainWindow* window = w.window.get();
  serve_control(run.control_fd, window);
  // The window appears after 500 ms unless the setting asks for it to stay hidden.
  const bool hide = window->settings().QUILO_HideWnd == 1;
  QTimer::singleShot(500, window, [window, hide] {
    if (!hide) window->show();
  });
  return app.exec() == 0 ? 0 : 1;
}

}  // namespace quilo::gui
