/*
 * Maps a request path to a MIME type by its extension: the text after the last '.' is compared
 * through iequals with each entry of a fixed table, and the first match wins.
 */
#include "http/http_content_types.h"

#include "platform/text.h"

namespace quilo {

namespace {
struct TypeEntry {
  const char* ext;
  const char* type;
};
const TypeEntry kTypes[] = {
    {"htm", "text/html"},        {"html", "text/html"},
    {"jpeg", "image/jpeg"},      {"jpg", "image/jpeg"},
    {"jpe", "image/jpeg"},       {"bmp", "image/bmp"},
    {"gif", "image/gif"},        {"png", "image/png"},
    {"ico", "image/x-icon"},     {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},       {"mpe", "video/mpeg"},
    {"mp3", "audio/mpeg"},       {"avi", "video/x-msvideo"},
    {"txt", "text/plain"},       {"c", "text/plain"},
    {"cpp", "text/plain"},       {"h", "text/plain"},
    {"css", "text/css"},         {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"deb", "application/x-debian-package"},
    {"udeb", "application/x-debian-package"},
    {"rpm", "application/octet-stream"},
};
}  // namespace

const char* http_content_type(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  // Example: "/docs/report.pdf" gives ext "pdf", which yields "application/pdf"; "/readme" has no
  // '.' and took the early return above.
  std::string_view ext = path.substr(dot + 1);
  for (const auto& e : kTypes)
    if (iequals(ext, e.ext)) return e.type;
  return "unknown/unknown";
}

}  // namespace quilo
