#include "platform/cabinet.h"

namespace quilo {

// Not written yet.
bool extract_cabinet_file(const std::string&, std::string_view, const std::string&, std::string* error) {
  if (error) *error = "cabinet extraction is not built yet";
  return false;
}

}  // namespace quilo
