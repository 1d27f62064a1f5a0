// The answer of the HTTP server to one request: everything ParseRequest decides, as a function
// of the request text, the server's settings and the time, so it can be tested and fuzzed
// without sockets or threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace quilo {

// Client event codes of the HTTP server (the base server uses 0 to 8).
enum HttpClientEvent : int {
  kHttpBadRequest = 26,
  kHttpNotFound = 27,
  kHttpRangeNotSatisfiable = 28,
  kHttpOk = 29,
  kHttpForbidden = 31,
  kHttpMovedPermanently = 32,
  kHttpBrowsePage = 33,
  kHttpNotImplemented = 34,
};

// Server event codes of the HTTP server (the base server uses 9 to 24).
enum HttpServerEvent : int {
  kHttpStarted = 35,
  kHttpStartFailed = 36,
};

struct HttpSettings {
  std::string root;          // served directory (POSIX path)
  std::string default_page;  // file served for a directory
  bool allow_browsing = false;
  bool truncate_names = true;  // the 64-character rule
  bool own_favicon = false;    // the root holds its own favicon.ico
  // The root opened as a directory, or -1. With it a name spelled as it is on disk is found
  // with one call that the kernel keeps below the root; other names take the case-blind way.
  int root_fd = -1;
};

struct HttpReply {
  std::string text;        // header, and the body of generated content and error pages
  bool keep_alive = false;
  UniqueFd file;           // file whose region follows the text
  uint64_t file_size = 0;
  int64_t first = -1;      // region of the file to send: -1/-1 for all of it, else
  int64_t last = -1;       // first..last, both inside the file
  int event = 0;           // client event to report
  std::string resource;    // path (or method for 501) for the report, at most 99 characters
};

// Longest target that is answered.
constexpr size_t kMaxTargetLength = 2083;

// Builds the answer to one request. Returns false when the request line is malformed (event
// kHttpBadRequest): the connection is then closed without an answer.
bool build_http_reply(std::string_view request, const HttpSettings& settings, time_t now,
                      HttpReply& out);

}  // namespace quilo
