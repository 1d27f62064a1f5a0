// ParseRequest's decisions over a real directory tree: status, headers, body, the file region
// handed to the transmit, and the reported event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/http_icons.h"
#include "http/http_request.h"
#include "http/http_text.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;

// A fixed clock passed to build_http_reply, so the Date headers and error-page footers are
// predictable.
constexpr time_t kNow = 1765620000;  // Sat, 13 Dec 2025 10:00:00 GMT
// Stamped onto file1000.bin so Last-Modified can be compared against http_date of the same value.
constexpr time_t kModified = 1700000000;

// 60 + 4 = 64 characters, the length the name-truncation rule keeps.
const std::string kName64 = std::string(60, 'x') + ".bin";

class HttpRequestTest : public ::testing::Test {
 protected:
  // Builds the tree: plain files, folders, a default page, and symlinks. Some links stay inside
  // the root (inner.bin relative, abs.bin absolute). Others lead out of it to secret.txt one level
  // above (leak.txt, leakdir, up.txt).
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/dir/sub");
    fs::create_directories(root_ + "/site");
    fs::create_directories(root_ + "/empty");
    write(root_ + "/file1000.bin", std::string(1000, 'z'));
    write(root_ + "/empty.txt", "");
    write(root_ + "/dir/a.txt", "alpha");
    write(root_ + "/site/index.txt", "<p>home</p>");
    write(root_ + "/" + kName64, "sixty-four");
    write(dir_ + "/secret.txt", "outside");
    fs::create_symlink(dir_ + "/secret.txt", root_ + "/leak.txt");
    fs::create_symlink(dir_, root_ + "/leakdir");
    fs::create_symlink("file1000.bin", root_ + "/inner.bin");
    fs::create_symlink(root_ + "/file1000.bin", root_ + "/abs.bin");
    fs::create_symlink("../secret.txt", root_ + "/up.txt");
    struct timeval tv[2] = {{kModified, 0}, {kModified, 0}};
    utimes((root_ + "/file1000.bin").c_str(), tv);
    // The root ends with a slash, and browsing and name truncation stay on unless a test turns
    // them off.
    settings_.root = root_ + "/";
    settings_.default_page = "index.txt";
    settings_.allow_browsing = true;
    settings_.truncate_names = true;
  }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // Stores build_http_reply's return in ok_; false means the request line got no answer at all.
  HttpReply get(const std::string& request) {
    HttpReply r;
    ok_ = build_http_reply(request, settings_, kNow, r);
    return r;
  }
  static std::string req(const std::string& method, const std::string& target,
                         const std::string& headers = "") {
    // A minimal request: the request line, a Host header, any extra header lines, then the blank
    // line.
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
  }
  // Just the status line.
  static std::string status(const HttpReply& r) { return r.text.substr(0, r.text.find("\r\n")); }
  // Everything after the header block, or empty when no blank line is present.
  static std::string body(const HttpReply& r) {
    size_t end = r.text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : r.text.substr(end + 4);
  }

  test::TempDir temp_;
  std::string dir_, root_;
  HttpSettings settings_;
  bool ok_ = false;
};

// Each case fixes the status, the logged event and the reported resource; a null resource skips
// that check.
TEST_F(HttpRequestTest, StatusEventAndResourceByTarget) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    int event;
    const char* resource;
  };
  // The resource is the decoded path without the query, and an encoded NUL ends it. Names match
  // whatever their letter case. A symlink whose target resolves outside the root gives 403, and
  // one inside is served. Only the exact methods GET and HEAD are handled; anything else gives 501
  // and reports the method. A 2083-character target is still answered. Control bytes are reported
  // as \xNN escapes.
  const Case cases[] = {
      {"file", req("GET", "/file1000.bin"), "HTTP/1.0 200 OK", kHttpOk, "/file1000.bin"},
      {"any letter case", req("GET", "/FILE1000.BIN"), "HTTP/1.0 200 OK", kHttpOk, "/FILE1000.BIN"},
      {"missing", req("GET", "/nothing.txt"), "HTTP/1.0 404 Resource not found", kHttpNotFound,
       "/nothing.txt"},
      {"percent at the end", req("GET", "/file1000.bin%"), "HTTP/1.0 404 Resource not found",
       kHttpNotFound, "/file1000.bin%"},
      {"encoded name", req("GET", "/dir/%61.txt"), "HTTP/1.0 200 OK", kHttpOk, "/dir/a.txt"},
      {"query is not the path", req("GET", "/dir/a.txt?x=1&sort=dn"), "HTTP/1.0 200 OK", kHttpOk,
       "/dir/a.txt"},
      {"encoded NUL ends the path", req("GET", "/dir/a.txt%00.png"), "HTTP/1.0 200 OK", kHttpOk,
       "/dir/a.txt"},
      {"directory without slash", req("GET", "/dir"), "HTTP/1.1 301 Moved Permanently",
       kHttpMovedPermanently, "/dir"},
      {"dots then space name the root", req("GET", "/dir/.."), "HTTP/1.1 301 Moved Permanently",
       kHttpMovedPermanently, "/dir/.."},
      {"listing", req("GET", "/dir/"), "HTTP/1.0 200 OK", kHttpBrowsePage, "/dir/"},
      {"default page", req("GET", "/site/"), "HTTP/1.0 200 OK", kHttpOk, "/site/"},
      {"file with a slash", req("GET", "/dir/a.txt/"), "HTTP/1.0 404 Resource not found",
       kHttpNotFound, "/dir/a.txt/"},
      {"encoded dot pair climbs", req("GET", "/%2E./secret.txt"), "HTTP/1.0 403 Forbidden",
       kHttpForbidden, "/../secret.txt"},
      {"link to a file outside", req("GET", "/leak.txt"), "HTTP/1.0 403 Forbidden",
       kHttpForbidden, "/leak.txt"},
      {"link to a directory outside", req("GET", "/leakdir/secret.txt"),
       "HTTP/1.0 403 Forbidden", kHttpForbidden, "/leakdir/secret.txt"},
      {"link inside", req("GET", "/inner.bin"), "HTTP/1.0 200 OK", kHttpOk, "/inner.bin"},
      {"absolute link inside", req("GET", "/abs.bin"), "HTTP/1.0 200 OK", kHttpOk, "/abs.bin"},
      {"relative link climbing out", req("GET", "/up.txt"), "HTTP/1.0 403 Forbidden",
       kHttpForbidden, "/up.txt"},
      {"directory as file through a link", req("GET", "/leakdir"), "HTTP/1.0 403 Forbidden",
       kHttpForbidden, "/leakdir"},
      {"post", req("POST", "/file1000.bin"), "HTTP/1.0 501 Not Implemented",
       kHttpNotImplemented, "POST"},
      {"lower-case get", req("get", "/file1000.bin"), "HTTP/1.0 501 Not Implemented",
       kHttpNotImplemented, "get"},
      {"target of 2083", req("GET", "/" + std::string(2082, 'a')),
       "HTTP/1.0 404 Resource not found", kHttpNotFound, nullptr},
      {"built-in folder image", req("GET", "/~imgFolder"), "HTTP/1.0 200 OK", kHttpOk,
       "/~imgFolder"},
      // What reaches the log and the console's list holds no line break of the client's.
      {"encoded line break in the path", req("GET", "/x%0d%0aHTTP%20Inf:%20forged"),
       "HTTP/1.0 404 Resource not found", kHttpNotFound, "/x\\x0D\\x0AHTTP Inf: forged"},
      {"control bytes in the method", req("G\x01T", "/"), "HTTP/1.0 501 Not Implemented",
       kHttpNotImplemented, "G\\x01T"},
      {"escapes within the resource limit", req("GET", "/" + std::string(40, 'a') +
       [] { std::string s; for (int i = 0; i < 30; ++i) s += "%0a"; return s; }()),
       "HTTP/1.0 404 Resource not found", kHttpNotFound, nullptr},
  };
  // Each case both with the root opened (names spelled as on disk are found in one call) and
  // without it (every name goes through the case-blind path layer).
  UniqueFd root_dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_dir.valid());
  // Every case runs twice: with root_fd at -1, and with the root directory opened.
  for (int fd : {-1, root_dir.get()})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (fd < 0 ? "" : " (root opened)"));
    settings_.root_fd = fd;
    HttpReply r = get(c.request);
    EXPECT_TRUE(ok_);
    EXPECT_EQ(status(r), c.status);
    EXPECT_EQ(r.event, c.event);
    if (c.resource) {
      EXPECT_EQ(r.resource, c.resource);
    }
    // The reported resource stays within 99 characters; 30 escaped line breaks expand to 4
    // characters each, which is 120 plus the prefix, so that resource must be cut.
    EXPECT_LE(r.resource.size(), 99u);
  }
}

// These request lines lack a target or version, have an empty target, or carry a 2084-character
// target, one past the 2083 accepted above. Each yields false, an empty reply and a bad-request
// event.
TEST_F(HttpRequestTest, MalformedRequestLinesGetNoAnswer) {
  const std::string cases[] = {
      "GET\r\n\r\n",
      "GET /only-one-space\r\n\r\n",
      "GET  HTTP/1.0\r\n\r\n",
      "GET /" + std::string(2083, 'a') + " HTTP/1.0\r\n\r\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    HttpReply r = get(c);
    EXPECT_FALSE(ok_);
    EXPECT_EQ(r.event, kHttpBadRequest);
    EXPECT_TRUE(r.text.empty());
  }
}

TEST_F(HttpRequestTest, WholeFileHeaderAndRegion) {
  HttpReply r = get(req("GET", "/file1000.bin"));
  // Only the header block is in text; the body is left to the file handle. An unknown extension
  // gets unknown/unknown.
  EXPECT_EQ(r.text,
            "HTTP/1.0 200 OK\r\nDate: Sat, 13 Dec 2025 10:00:00 GMT\r\nServer: Quilo v3.2.0 HTML "
            "module\r\nLast-Modified: " +
                http_date(kModified) +
                "\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\nConnection: "
                "close\r\nContent-Type: unknown/unknown\r\n\r\n");
  EXPECT_TRUE(r.file.valid());
  EXPECT_EQ(r.file_size, 1000u);
  // first and last of -1 mean no range, so the whole file goes out.
  EXPECT_EQ(r.first, -1);
  EXPECT_EQ(r.last, -1);

  HttpReply empty = get(req("GET", "/empty.txt"));
  EXPECT_NE(empty.text.find("Content-Length: 0\r\n"), std::string::npos);
  // A .txt file is text/plain, and an empty one still states a length of 0.
  EXPECT_NE(empty.text.find("Content-Type: text/plain\r\n"), std::string::npos);
}

TEST_F(HttpRequestTest, RangesOnAThousandByteFile) {
  struct Case {
    const char* name;
    const char* range;
    const char* status;
    int64_t first, last;
    const char* length;
    const char* content_range;
  };
  const Case cases[] = {
      {"from 100", "bytes=100-", "HTTP/1.1 206 Partial Content", 100, 999, "900",
       "bytes 100-999/1000"},
      {"0 to 5000", "bytes=0-5000", "HTTP/1.1 206 Partial Content", 0, 999, "1000",
       "bytes 0-999/1000"},
      {"0 to 499", "bytes=0-499", "HTTP/1.1 206 Partial Content", 0, 499, "500",
       "bytes 0-499/1000"},
      {"last byte", "bytes=999-999", "HTTP/1.1 206 Partial Content", 999, 999, "1",
       "bytes 999-999/1000"},
      {"final 100 bytes", "bytes=-100", "HTTP/1.1 206 Partial Content", 900, 999, "100",
       "bytes 900-999/1000"},
      {"final 5000 bytes", "bytes=-5000", "HTTP/1.1 206 Partial Content", 0, 999, "1000",
       "bytes 0-999/1000"},
      {"first of several", "bytes=10-19,50-59", "HTTP/1.1 206 Partial Content", 10, 19, "10",
       "bytes 10-19/1000"},
      {"from 2000", "bytes=2000-", "HTTP/1.1 416 Requested Range Not Satisfiable", -1, -1,
       nullptr, "bytes */1000"},
      {"from 1000", "bytes=1000-1000", "HTTP/1.1 416 Requested Range Not Satisfiable", -1, -1,
       nullptr, "bytes */1000"},
      {"last below first", "bytes=500-400", "HTTP/1.1 416 Requested Range Not Satisfiable", -1,
       -1, nullptr, "bytes */1000"},
      {"final 0 bytes", "bytes=-0", "HTTP/1.1 416 Requested Range Not Satisfiable", -1, -1,
       nullptr, "bytes */1000"},
      {"huge first", "bytes=99999999999999999999999-",
       "HTTP/1.1 416 Requested Range Not Satisfiable", -1, -1, nullptr, "bytes */1000"},
      {"not a number", "bytes=x-5", "HTTP/1.0 200 OK", -1, -1, "1000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = get(req("GET", "/file1000.bin", std::string("Range: ") + c.range + "\r\n"));
    EXPECT_EQ(status(r), c.status);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
    if (c.length) {
      EXPECT_NE(r.text.find(std::string("\r\nContent-Length: ") + c.length + "\r\n"),
                std::string::npos);
    }
    if (c.content_range) {
      EXPECT_NE(r.text.find(std::string("\r\nContent-Range: ") + c.content_range + "\r\n"),
                std::string::npos);
    }
    // 416 replies open no file and report their own event, while every satisfiable range reports
    // kHttpOk.
    bool satisfiable = std::string(c.status).find("416") == std::string::npos;
    EXPECT_EQ(r.file.valid(), satisfiable);
    EXPECT_EQ(r.event, satisfiable ? kHttpOk : kHttpRangeNotSatisfiable);
    if (r.first >= 0) {
      EXPECT_LE(r.first, r.last);
      EXPECT_LT(r.last, 1000);
    }
  }
}

// HEAD yields exactly the header block that GET gives, with the same event and never an open file,
// even for a range.
TEST_F(HttpRequestTest, HeadIsGetWithoutBody) {
  settings_.allow_browsing = true;
  for (const char* target : {"/file1000.bin", "/dir/", "/site/", "/dir", "/nothing",
                             "/~imgFile", "/favicon.ico"}) {
    SCOPED_TRACE(target);
    HttpReply g = get(req("GET", target));
    HttpReply h = get(req("HEAD", target));
    // +4 keeps the blank line that ends the headers.
    std::string head_of_get = g.text.substr(0, g.text.find("\r\n\r\n") + 4);
    EXPECT_EQ(h.text, head_of_get);
    EXPECT_EQ(h.event, g.event);
    EXPECT_FALSE(h.file.valid());
  }
  HttpReply range = get(req("HEAD", "/file1000.bin", "Range: bytes=100-\r\n"));
  EXPECT_EQ(status(range), "HTTP/1.1 206 Partial Content");
  EXPECT_FALSE(range.file.valid());
}

// Keep-alive is granted only when both the header name and its value match this exact letter case.
TEST_F(HttpRequestTest, KeepAliveOnlyInItsExactSpelling) {
  struct Case {
    const char* header;
    bool keep;
  };
  const Case cases[] = {{"Connection: Keep-Alive\r\n", true},
                        {"Connection: keep-alive\r\n", false},
                        {"connection: Keep-Alive\r\n", false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    HttpReply r = get(req("GET", "/site/", c.header));
    EXPECT_EQ(r.keep_alive, c.keep);
    EXPECT_NE(r.text.find(c.keep ? "\r\nConnection: Keep-Alive\r\n" : "\r\nConnection: close\r\n"),
              std::string::npos);
    // Files always say close.
    HttpReply f = get(req("GET", "/file1000.bin", c.header));
    // File replies carry Connection: close even when keep-alive was granted for a page.
    EXPECT_NE(f.text.find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

TEST_F(HttpRequestTest, ListingKindByUserAgent) {
  struct Case {
    const char* agent;
    bool plain;
  };
  // Lower-case spellings select the plain listing ("curl/..." and "wget" inside a longer agent),
  // but "Wget/..." and "CURL" do not.
  const Case cases[] = {{"curl/7.88.1", true},         {"Wget/1.21.3", false},
                        {"something wget-like", true}, {"Mozilla/5.0 Chrome", false},
                        {"CURL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    HttpReply r = get(req("GET", "/dir/", std::string("User-Agent: ") + c.agent + "\r\n"));
    EXPECT_EQ(r.event, kHttpBrowsePage);
    EXPECT_EQ(body(r).find("<h1>Index of /dir/</h1>") != std::string::npos, c.plain);
    EXPECT_EQ(body(r).find("<div id=folder>/dir/</div>") != std::string::npos, !c.plain);
    // Both listing kinds are text/html, with a Content-Length equal to the body size.
    EXPECT_NE(r.text.find("\r\nContent-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(r.text.find("\r\nContent-Length: " + std::to_string(body(r).size()) + "\r\n"),
              std::string::npos);
  }
}

TEST_F(HttpRequestTest, DirectoriesRedirectDefaultPageAndForbidden) {
  HttpReply r = get(req("GET", "/dir"));
  // A folder named without its trailing slash is redirected to the slash form, with a short HTML
  // body linking there.
  EXPECT_EQ(r.text,
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html\r\nLocation: "
            "/dir/\r\nAccept-Ranges: bytes\r\n\r\n301 - Moved permanently to <a "
            "href=\"/dir/\">/dir/</a>");

  // A Location is one path on this server, never "//host/...", whatever the path began with.
  struct Redirect {
    const char* target;
    const char* location;
  } redirects[] = {
      {"//dir", "/dir/"},
      {"///dir", "/dir/"},
      {"/%2Fdir", "/dir/"},
      {"/%5Cdir", "/dir/"},
      {"//evil.example/..", "/evil.example/../"},
  };
  // Leading slashes, including an encoded slash or backslash after the first one, collapse to a
  // single slash; ".." segments are kept as written.
  for (const Redirect& c : redirects) {
    SCOPED_TRACE(c.target);
    r = get(req("GET", c.target));
    EXPECT_EQ(status(r), "HTTP/1.1 301 Moved Permanently");
    EXPECT_NE(r.text.find(std::string("\r\nLocation: ") + c.location + "\r\n"),
              std::string::npos)
        << r.text;
  }

  r = get(req("GET", "/site/"));
  EXPECT_EQ(body(r), "<p>home</p>");
  EXPECT_NE(r.text.find("\r\nContent-Type: text/html\r\n"), std::string::npos)
      << "the default page is html whatever its extension";

  // With browsing off, a folder without a default page gets 403, while a folder with one is still
  // served.
  settings_.allow_browsing = false;
  r = get(req("GET", "/dir/"));
  EXPECT_EQ(status(r), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(r.event, kHttpForbidden);
  EXPECT_NE(body(r).find("<h2>Error 403 - Forbidden\r\n</h2>"), std::string::npos);
  r = get(req("GET", "/site/"));
  EXPECT_EQ(body(r), "<p>home</p>") << "a default page needs no browsing";
}

// With truncation on, the 70-character name is cut to its first 64 characters, finds the
// 64-character file and returns its 10 bytes. With truncation off, the whole name is looked up and
// misses.
TEST_F(HttpRequestTest, SixtyFourCharacterRule) {
  const std::string long_name = kName64 + "abcdef";  // 70 characters
  HttpReply r = get(req("GET", "/" + long_name));
  EXPECT_EQ(status(r), "HTTP/1.0 200 OK");
  EXPECT_EQ(r.file_size, 10u);
  settings_.truncate_names = false;
  r = get(req("GET", "/" + long_name));
  EXPECT_EQ(status(r), "HTTP/1.0 404 Resource not found");
}

TEST_F(HttpRequestTest, FaviconBuiltInOrTheRootsOwn) {
  // By default the built-in icon is served from memory as image/gif, with no file handle.
  HttpReply r = get(req("GET", "/favicon.ico"));
  EXPECT_NE(r.text.find("\r\nContent-Type: image/gif\r\n"), std::string::npos);
  EXPECT_EQ(body(r), std::string(http_builtin_image("/favicon.ico")));
  EXPECT_FALSE(r.file.valid());

  write(root_ + "/favicon.ico", "own icon");
  // own_favicon serves the root's favicon.ico from disk as image/x-icon.
  settings_.own_favicon = true;
  r = get(req("GET", "/favicon.ico"));
  EXPECT_NE(r.text.find("\r\nContent-Type: image/x-icon\r\n"), std::string::npos);
  EXPECT_TRUE(r.file.valid());
  EXPECT_EQ(r.file_size, 8u);
}

// Every error page starts with the XHTML doctype, puts its message in an h2, shows the request
// time in the footer, and declares its exact body length.
TEST_F(HttpRequestTest, ErrorPagesCarryTheirLength) {
  struct Case {
    std::string request;
    const char* message;
  };
  const Case cases[] = {
      {req("GET", "/nothing"), "Error 404 - Resource not found\r\n"},
      {req("PUT", "/x"), "Error 501 - Requested method not supported\r\n"},
      {req("GET", "/file1000.bin", "Range: bytes=5000-\r\n"),
       "Error 416 - Requested Range Not Satisfiable\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    HttpReply r = get(c.request);
    std::string page = body(r);
    EXPECT_EQ(page.rfind("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"", 0), 0u);
    EXPECT_NE(page.find(std::string("<h2>") + c.message + "</h2>"), std::string::npos);
    EXPECT_NE(page.find("<br />Sat, 13 Dec 2025 10:00:00 GMT\r\n"), std::string::npos);
    EXPECT_NE(r.text.find("Content-Length: " + std::to_string(page.size()) + "\r\n"),
              std::string::npos);
    // Error pages stay within 5000 bytes.
    EXPECT_LE(page.size(), 5000u);
  }
}

TEST_F(HttpRequestTest, UnreadableFileIsForbiddenWithTheSystemText) {
  if (geteuid() == 0) {
    // root reads anything; a FIFO stands in for a file that cannot be opened as one.
    ASSERT_EQ(mkfifo((root_ + "/pipe.txt").c_str(), 0644), 0);
    HttpReply r = get(req("GET", "/pipe.txt"));
    EXPECT_EQ(status(r), "HTTP/1.0 403 Forbidden");
    // The 403 text carries the system's error string after "Host returns : ".
    EXPECT_NE(body(r).find("Error 403 - Forbidden -  Host returns : Permission denied\r\n"),
              std::string::npos);
    return;
  }
  // Mode 0 denies reading to any user but root, so opening the file fails with the system's
  // permission error.
  chmod((root_ + "/dir/a.txt").c_str(), 0);
  HttpReply r = get(req("GET", "/dir/a.txt"));
  EXPECT_NE(body(r).find("Error 403 - Forbidden -  Host returns : Permission denied\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quilo
