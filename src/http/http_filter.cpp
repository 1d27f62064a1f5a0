/*
 * Three independent text checks on a received request; none keeps state, and the header's inline
 * gate runs the filter before the parser.
 */
#include "http/http_filter.h"

#include <http_parser.h>

#include "platform/text.h"

namespace quilo {

bool http_request_complete(std::string_view text) {
  return text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n";
}

bool http_request_passes_filter(std::string_view text) {
  size_t dots = text.find("..");
  // Only the first ".." is examined; one at the very end of the text, with nothing after it, is
  // refused.
  if (dots != std::string_view::npos) {
    size_t next = dots + 2;
    if (next >= text.size() || text[next] != ' ') return false;
  }
  size_t enc = ifind(text, "%2e%2e");
  if (enc != std::string_view::npos) {
    std::string_view rest = text.substr(enc + 6);
    if (!(rest.size() >= 1 && rest[0] == ' ') && rest.substr(0, 3) != "%20") return false;
  }
  return true;
}

bool http_request_well_formed(std::string_view text) {
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  // Zeroed settings mean no callbacks run, so the parser only validates.
  http_parser_settings settings{};
  size_t used = http_parser_execute(&parser, &settings, text.data(), text.size());
  return used == text.size() && HTTP_PARSER_ERRNO(&parser) == HPE_OK;
}

}  // namespace quilo
