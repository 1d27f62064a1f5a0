// Entry point: everything lives in the libraries.
#include "app/service_table.h"
#include "core/startup.h"

#ifdef QUILO_WITH_GUI
#include "gui/gui_app.h"

namespace {
int run_console_window(int argc, char** argv, const std::string& settings_file, int control_fd, bool in_process) {
  quilo::gui::GuiRun run;
  run.settings_file = settings_file;
  run.control_fd = control_fd;
  run.in_process = in_process;
  run.connect_seconds = in_process ? 10 : 0;  // the services of this process may still be starting
  return quilo::gui::run_window(argc, argv, run);
}
}  // namespace
#endif

int main(int argc, char** argv) {
  quilo::register_linked_services();
#ifdef QUILO_WITH_GUI
  quilo::ConsoleUi ui;
  ui.display_available = quilo::gui::display_available;
  ui.run = run_console_window;
  quilo::set_console_ui(ui);
#endif
  return quilo::quilo_main(argc, argv);
}
