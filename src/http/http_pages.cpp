/*
 * Builds the raw texts of the server's HTTP answers: status lines and headers for error pages,
 * generated content, whole files, byte ranges, redirects and the busy refusal, together with the
 * XHTML error page the error answers share. Each error builder makes the page first and puts its
 * byte count in Content-Length, so header and body agree. The file and range builders return the
 * header alone, ending with the blank line, so the file bytes can follow it. Dates arrive already
 * formatted and are inserted as given.
 */
#include "http/http_pages.h"

#include <cinttypes>
#include <cstdio>

#include "http/http_text.h"
#include "platform/text.h"

namespace quilo {

const char kHttpProduct[] = "Quilo v3.2.0";
const char kHttpServerName[] = "Quilo v3.2.0 HTML module";

const char kStatus403[] = "403 Forbidden";
const char kStatus404[] = "404 Resource not found";
const char kStatus416[] = "416 Requested Range Not Satisfiable";
const char kStatus501[] = "501 Not Implemented";
const char kMessage403[] = "Error 403 - Forbidden\r\n";
const char kMessage404[] = "Error 404 - Resource not found\r\n";
const char kMessage416[] = "Error 416 - Requested Range Not Satisfiable\r\n";
const char kMessage501[] = "Error 501 - Requested method not supported\r\n";

const char kXhtmlDoctype[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";

const char kHttpStyleSheet[] =
    "body, th { font-family:tahoma, verdana, arial, helvetica, sans; font-weight:normal; "
    "font-size:9pt; }\r\n"
    "body { margin:0; background-color:#DDF; padding:10px; }\r\n"
    "p { margin:0 }\r\n"
    "a { text-decoration:none;  background-color:Transparent; color:#05F; }\r\n"
    "a:visited { color:#55F; }\r\n"
    "a:hover { background-color:#EEF; }\r\n"
    "img { border-style:none }\r\n"
    "td { font-size:10pt; background:#FFF; border:1px solid #BBF }\r\n"
    "td img { vertical-align:top }\r\n"
    "th, th a, th a:visited { color:#555; font-size:13pt; font-weight:bold; "
    "padding-bottom:0; }\r\n"
    "#foldercomment { font-size:10pt; color:#888; background:#EEE; padding:3px; border:1px "
    "solid #DDD; border-bottom:3px solid #DDD; margin-top:2px; }\r\n"
    "#tools { text-align:right; font-size: 8pt; }\r\n"
    "#folder, .big { font-size:14pt; font-weight:bold;  }\r\n"
    "#folderlabel, #folderstats, #footer { font-size: 8pt; }\r\n"
    "#body {\r\n"
    "  border-bottom: 4px solid #BBF;\r\n"
    "     border-top: 4px solid #BBF;\r\n"
    "    border-left: 1px dotted #BBF;\r\n"
    "   border-right: 1px dotted #BBF;\r\n"
    "  background:#F3F3FF;\r\n"
    "  padding:15px;\r\n"
    "  margin:15px;\r\n"
    "}\r\n"
    ".comment { font-size:7pt; color:#888; background:#EEE; padding:3px; border:1px solid "
    "#DDD; margin-top:2px; }\r\n"
    ".button { float:right; padding:5px; padding-top:7px; margin:15px; border:2px solid black; "
    "background:white; font-size:8pt; font-weight:bold; }\r\n"
    ".button img { vertical-align:text-bottom; }\r\n"
    ".flag { font-weight:bold; font-size:8pt; background:white; color:red; "
    "text-align:center; border:1px solid red; }\r\n";

namespace {

// Copies a string_view into a std::string so that c_str() gives the NUL-terminated text that
// strprintf's %s reads; a string_view need not end with a NUL.
std::string s(std::string_view v) { return std::string(v); }

}  // namespace

std::string http_error_page(std::string_view message, std::string_view date) {
  std::string body = s(kXhtmlDoctype);
  // The message is HTML-escaped because it can carry text from outside the page, such as a host
  // error string. The style sheet, product name and date go in as they are.
  body += strprintf(
      "\r\n<html>\r\n  <head>\r\n  <meta http-equiv=\"content-type\" "
      "content=\"text/html; charset=UTF-8\" />\r\n    <style>\r\n\t%s\r\n    "
      "</style>\r\n  </head>\r\n<body>\r\n<h2>%s</h2>\r\n<hr>\r\n<div "
      "style=\"font-family:tahoma, verdana, arial, helvetica, sans; "
      "font-size:8pt;\">\r\n<a>%s HTTP Server module</a>\r\n<br />%s\r\n</div>\r\n"
      "</body>\r\n</html>\r\n",
      kHttpStyleSheet, html_escape(message).c_str(), kHttpProduct, s(date).c_str());
  // Keeps the page within 5000 characters whatever the message length, which also keeps the int
  // Content-Length that the callers print small.
  if (body.size() > 5000) body.resize(5000);
  return body;
}

std::string http_error_response(std::string_view status, std::string_view message,
                                std::string_view date) {
  // The page is built before the header because its size is the Content-Length.
  std::string page = http_error_page(message, date);
  return strprintf(
      "HTTP/1.0 %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\nDate: "
      "%s\r\nServer: %s\r\n\r\n",
      s(status).c_str(), int(page.size()), s(date).c_str(), kHttpServerName) +
         page;
}

std::string http_416_response(uint64_t file_size, std::string_view date) {
  std::string page = http_error_page(kMessage416, date);
  return strprintf(
      "HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\n"
      "Content-Range: bytes */%" PRIu64 "\r\nDate: %s\r\nServer: %s\r\n\r\n",
      kStatus416, int(page.size()), file_size, s(date).c_str(), kHttpServerName) +
         page;
}

// The Connection header follows keep_alive ("Keep-Alive" or "close"). The content is appended
// after the blank line, and Content-Length is its byte count.
std::string http_generated_response(std::string_view content, std::string_view content_type,
                                    bool keep_alive, std::string_view date) {
  return strprintf(
      "HTTP/1.0 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\n"
      "Content-Length: %d\r\nConnection: %s\r\nContent-Type: %s\r\n\r\n",
      "200 OK", s(date).c_str(), kHttpServerName, int(content.size()),
      keep_alive ? "Keep-Alive" : "close", s(content_type).c_str()) +
         s(content);
}

// Header only, always with "Connection: close". The size is printed with PRIu64, so sizes beyond
// the int range print whole.
std::string http_file_header(uint64_t size, std::string_view content_type,
                             std::string_view last_modified, std::string_view date) {
  return strprintf(
      "HTTP/1.0 %s\r\nDate: %s\r\nServer: %s\r\nLast-Modified: %s\r\n"
      "Accept-Ranges: bytes\r\nContent-Length: %" PRIu64
      "\r\nConnection: %s\r\nContent-Type: %s\r\n\r\n",
      "200 OK", s(date).c_str(), kHttpServerName, s(last_modified).c_str(), size,
      "close", s(content_type).c_str());
}

// Expects first <= last < size. Content-Length is last - first + 1. For first 100, last 199 of a
// 1000-byte file it gives Content-Length 100 and "Content-Range: bytes 100-199/1000".
std::string http_range_header(uint64_t first, uint64_t last, uint64_t size,
                              std::string_view content_type, std::string_view last_modified,
                              std::string_view date) {
  return strprintf(
      "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nLast-Modified: %s\r\n"
      "Accept-Ranges: bytes\r\nContent-Length: %" PRIu64
      "\r\nConnection: %s\r\nContent-Type: %s\r\nContent-Range: bytes %" PRIu64
      "-%" PRIu64 "/%" PRIu64 "\r\n\r\n",
      "206 Partial Content", s(date).c_str(), kHttpServerName,
      s(last_modified).c_str(), last - first + 1, "close", s(content_type).c_str(),
      first, last, size);
}

std::string http_redirect_response(std::string_view location) {
  // The Location and the link carry the path percent-encoded, so no byte of a name can end
  // the header line or the attribute early.
  std::string encoded = percent_encode(location, true);
  // The link's visible text is the decoded path, HTML-escaped rather than percent-encoded, so it
  // reads as the name does.
  std::string shown = html_escape(location);
  // No Content-Length is sent, and the body is a single line of text with the link.
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html\r\nLocation: " + encoded +
         "\r\nAccept-Ranges: bytes\r\n\r\n301 - Moved permanently to <a href=\"" + encoded +
         "\">" + shown + "</a>";
}

}  // namespace quilo

namespace quilo {

std::string http_busy_response() {
  // The page is fixed, and the header carries no Date, so every call returns the same bytes.
  // sizeof kPage - 1 leaves out the terminating NUL, so Content-Length counts exactly the page's
  // characters.
  static const char kPage[] = "Error 503 - Service Unavailable\r\n";
  return strprintf(
      "HTTP/1.0 503 Service Unavailable\r\nContent-Length: %zu\r\nContent-Type: text/html\r\n"
      "Retry-After: 5\r\nConnection: close\r\nServer: %s\r\n\r\n%s",
      sizeof kPage - 1, kHttpServerName, kPage);
}

}  // namespace quilo
