// Fixed texts and builders of the HTTP responses: status lines and headers, the error page,
// the style sheet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilo {

extern const char kHttpProduct[];     // "Quilo v3.2.0"
extern const char kHttpServerName[];  // "Quilo v3.2.0 HTML module"
extern const char kHttpStyleSheet[];
extern const char kXhtmlDoctype[];

// Status texts.
extern const char kStatus403[];
extern const char kStatus404[];
extern const char kStatus416[];
extern const char kStatus501[];
// Error page messages.
extern const char kMessage403[];
extern const char kMessage404[];
extern const char kMessage416[];
extern const char kMessage501[];

// The error page of 403, 404, 416 and 501, at most 5000 characters.
std::string http_error_page(std::string_view message, std::string_view date);

// Header + page of a 403, 404 or 501 answer.
std::string http_error_response(std::string_view status, std::string_view message,
                                std::string_view date);
// Header + page of a 416 answer for a file of file_size bytes.
std::string http_416_response(uint64_t file_size, std::string_view date);
// Header of generated content (index page, icons, listings) followed by the content.
std::string http_generated_response(std::string_view content, std::string_view content_type,
                                    bool keep_alive, std::string_view date);
// Header of a whole file.
std::string http_file_header(uint64_t size, std::string_view content_type,
                             std::string_view last_modified, std::string_view date);
// Header of a byte range of a file.
std::string http_range_header(uint64_t first, uint64_t last, uint64_t size,
                              std::string_view content_type, std::string_view last_modified,
                              std::string_view date);
// The answer to a connection refused because the server serves as many as it may: 503 with
// a short page and a hint to retry, no date (it is built once).
std::string http_busy_response();
// 301 to location (a decoded path ending with '/').
std::string http_redirect_response(std::string_view location);

}  // namespace quilo
