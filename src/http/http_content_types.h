// The content-type table of the HTTP server.
#pragma once

#include <string_view>

namespace quilo {

// Content type of a decoded path: the text after the last '.', lower-cased, looked up in the
// table ("unknown/unknown" when absent); "text/html" when the path has no '.'.
const char* http_content_type(std::string_view path);

}  // namespace quilo
