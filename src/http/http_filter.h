// The checks a received HTTP request passes before it is answered: completeness, the dot-dot
// filter and the well-formedness check by http-parser.
#pragma once

#include <string_view>

namespace quilo {

// True when the text is at least 4 bytes long and ends with an empty line. A body is never
// awaited.
bool http_request_complete(std::string_view text);

// The dot-dot filter: false when the first ".." is followed by anything but a space, or the
// first "%2e%2e" (any case) by anything but a space or "%20".
bool http_request_passes_filter(std::string_view text);

// http-parser in request mode without callbacks must take the whole text without an error.
bool http_request_well_formed(std::string_view text);

// Filter, then parser: the whole gate of the client thread.
inline bool http_request_acceptable(std::string_view text) {
  return http_request_passes_filter(text) && http_request_well_formed(text);
}

}  // namespace quilo
