// The gate before ParseRequest: completeness, the dot-dot filter, http-parser, content types.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "http/http_content_types.h"
#include "http/http_filter.h"
#include "http/http_text.h"

namespace quilo {
namespace {

// A literal ".." is refused unless a space follows it; only the first ".." in the whole request
// decides, headers included.
TEST(HttpFilter, DotDotAndEncodedDotDot) {
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {"plain", "GET /a/b HTTP/1.0\r\n\r\n", true},
      {"dots then space", "GET /a/.. HTTP/1.0\r\n\r\n", true},
      {"dots then slash", "GET /a/../b HTTP/1.0\r\n\r\n", false},
      {"dots in a name", "GET /a..b HTTP/1.0\r\n\r\n", false},
      {"dots in a header", "GET / HTTP/1.0\r\nX: a..b\r\n\r\n", false},
      {"first dots decide", "GET /a.. HTTP/1.0\r\nX: a..b\r\n\r\n", true},
      {"encoded dots then slash", "GET /%2E%2E/x HTTP/1.0\r\n\r\n", false},
      {"encoded lower case", "GET /%2e%2e/x HTTP/1.0\r\n\r\n", false},
      {"encoded mixed case", "GET /%2e%2E/x HTTP/1.0\r\n\r\n", false},
      {"encoded then space", "GET /%2e%2e HTTP/1.0\r\n\r\n", true},
      {"encoded then %20", "GET /%2e%2e%20x HTTP/1.0\r\n\r\n", true},
      {"one dot encoded", "GET /.%2e/x HTTP/1.0\r\n\r\n", true},
      {"dots at the very end", "GET / HTTP/1.0\r\n\r\n..", false},
      {"single dots", "GET /a.b/./c HTTP/1.0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_request_passes_filter(c.text), c.passes);
  }
}

TEST(HttpFilter, ParserCheckAndCompleteness) {
  struct Case {
    const char* name;
    std::string text;
    bool complete;
    bool well_formed;
  };
  // 90000 header bytes exceed the 80 KiB limit, so a complete request can still be malformed by
  // size alone.
  const std::string big_header = "GET / HTTP/1.1\r\nX: " + std::string(90000, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"curl", "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
       true, true},
      {"http 1.0", "GET /a HTTP/1.0\r\n\r\n", true, true},
      {"head", "HEAD /a HTTP/1.0\r\n\r\n", true, true},
      {"unknown method", "FOO /a HTTP/1.0\r\n\r\n", true, false},
      {"post with length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true, true},
      {"no version (accepted by the parser)", "GET /\r\n\r\n", true, true},
      {"garbage", std::string("\x01\x02\xff\xfe garbage\r\n\r\n", 16), true, false},
      {"space in target", "GET /a b HTTP/1.0\r\n\r\n", true, false},
      {"headers over 80 KiB", big_header, true, false},
      {"not finished", "GET / HTTP/1.0\r\nHost: x\r\n", false, true},
      {"short", "\r\n\r", false, false},
      {"empty line only", "\r\n\r\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_request_complete(c.text), c.complete);
    // Well-formedness is only asked of complete requests, so "short" is never parsed.
    if (c.complete) {
      EXPECT_EQ(http_request_well_formed(c.text), c.well_formed);
    }
  }
}

TEST(HttpFilter, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/a.htm", "text/html"},       {"/A.HTML", "text/html"},
      {"/x.JpG", "image/jpeg"},      {"/x.jpe", "image/jpeg"},
      {"/x.ico", "image/x-icon"},    {"/x.c", "text/plain"},
      {"/x.udeb", "application/x-debian-package"},
      {"/x.rpm", "application/octet-stream"},
      {"/x.iso", "unknown/unknown"}, {"/noext", "text/html"},
      {"/dir.d/noext", "unknown/unknown"},  // the last '.' decides, wherever it is
      {"/x.", "unknown/unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(http_content_type(c.path), c.type);
  }
}

TEST(HttpText, DecodeEncodeEscapeDate) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case decode[] = {
      {"/a%20b", "/a b"}, {"/%41%4a%4A", "/AJJ"}, {"/a+b", "/a+b"},
      {"/end%", "/end%"}, {"/end%4", "/end%4"},   {"/%zz", "/%zz"},
      {"%%41", "%A"},     {"", ""},
  };
  for (const auto& c : decode) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    percent_decode(s);
    EXPECT_EQ(s, c.out);
  }
  const std::string name = "a b<\"&'>%?#\xc3\xa9.txt";
  std::string enc = percent_encode(name, false);
  // Each UTF-8 byte is encoded separately in upper-case hex, and the round trip restores the name
  // exactly.
  EXPECT_EQ(enc, "a%20b%3C%22%26%27%3E%25%3F%23%C3%A9.txt");
  percent_decode(enc);
  EXPECT_EQ(enc, name);
  // With true, '/' is kept while the space is still encoded.
  EXPECT_EQ(percent_encode("/d 1/x", true), "/d%201/x");
  EXPECT_EQ(html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(1765620000), "Sat, 13 Dec 2025 10:00:00 GMT");
  // Below 1024 the size is given in bytes with two spaces before "B"; from 1024 on it has two
  // decimals, e.g. 1572864 / 1048576 = 1.50 MB.
  EXPECT_EQ(size_text(1023), "1023  B");
  EXPECT_EQ(size_text(1024), "1.00 KB");
  EXPECT_EQ(size_text(3 * 1048576 / 2), "1.50 MB");
  EXPECT_EQ(size_text(5ull << 30), "5.00 GB");
}

}  // namespace
}  // namespace quilo

namespace quilo {
namespace {

// The date is computed without the C library's time-zone lock; it must agree with gmtime_r.
TEST(HttpText, DateAgreesWithTheCLibrary) {
  // Starts 400 days before time 0 to cover negative times; each step of 37 days plus 3607 seconds
  // also moves the time of day by 1 h 0 min 7 s.
  for (time_t t = -86400 * 400; t < time_t(4102444800); t += 86400 * 37 + 3607) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char want[64];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The reference text is built by strftime from gmtime_r, so any difference in weekday, month
    // name or padding fails here.
    ASSERT_EQ(http_date(t), want) << t;
  }
}

}  // namespace
}  // namespace quilo
