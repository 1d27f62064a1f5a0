// Entry point: everything lives in the libraries.
#include "app/service_table.h"
#include "core/startup.h"

int main(int argc, char** argv) {
  quilo::register_linked_services();
  return quilo::quilo_main(argc, argv);
}
