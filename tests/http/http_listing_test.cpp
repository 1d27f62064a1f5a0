// Directory listings: sort orders, the header links that flip them, line formats, and names
// that must show as text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "http/http_listing.h"

namespace quilo {
namespace {

class HttpListingTest : public ::testing::Test {
 protected:
  // Pins the local zone to UTC so the rendered times below do not depend on the host's zone
  // setting.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The sample is three files and two folders with distinct times; b.txt and C.iso share size 300,
  // which exercises tie-breaking.
  static std::vector<ListingEntry> sample() {
    // created: 2025-12-13 10:00:00 UTC plus an offset
    const time_t t = 1765620000;
    return {
        {"b.txt", false, 300, t + 2},
        {"Zeta", true, 0, t + 5},
        {"a.bin", false, 5000, t + 1},
        {"C.iso", false, 300, t + 9},
        {"alpha", true, 0, t + 3},
    };
  }
  // Takes the entries by value, so each call sorts its own fresh copy.
  static std::vector<std::string> names(std::vector<ListingEntry> e, const char* sort) {
    sort_listing(e, sort);
    std::vector<std::string> out;
    for (auto& x : e) out.push_back(x.name);
    return out;
  }
};

TEST_F(HttpListingTest, SortOrders) {
  using V = std::vector<std::string>;
  struct Case {
    const char* sort;
    V order;
  };
  // Folders precede files in the name and time orders but follow them in the size orders. Size
  // ties fall back to ascending name, so C.iso follows b.txt both ways. Names compare without
  // letter case, and an unknown key leaves the input order untouched.
  const Case cases[] = {
      {"", {"alpha", "Zeta", "a.bin", "b.txt", "C.iso"}},
      {"an", {"alpha", "Zeta", "a.bin", "b.txt", "C.iso"}},
      {"dn", {"Zeta", "alpha", "C.iso", "b.txt", "a.bin"}},
      {"asn", {"b.txt", "C.iso", "a.bin", "alpha", "Zeta"}},
      {"dsn", {"a.bin", "b.txt", "C.iso", "alpha", "Zeta"}},
      {"atn", {"alpha", "Zeta", "a.bin", "b.txt", "C.iso"}},
      {"dtn", {"Zeta", "alpha", "C.iso", "b.txt", "a.bin"}},
      {"bogus", {"b.txt", "Zeta", "a.bin", "C.iso", "alpha"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(names(sample(), c.sort), c.order);
  }
}

TEST_F(HttpListingTest, HeaderLinksFlipTheSortedColumn) {
  struct Case {
    const char* sort;
    const char *x, *y, *z;
  };
  // The link for the column currently sorted asks for the opposite direction, and the other two
  // links ask for ascending; with no key, the name column counts as sorted ascending.
  const Case cases[] = {{"", "dn", "asn", "atn"},   {"an", "dn", "asn", "atn"},
                        {"asn", "an", "dsn", "atn"}, {"atn", "an", "asn", "dtn"},
                        {"dn", "an", "asn", "atn"},  {"dsn", "an", "asn", "atn"},
                        {"dtn", "an", "asn", "atn"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    std::string page = html_listing(sample(), "/d/", c.sort, "DATE");
    EXPECT_NE(page.find(std::string("<a href=\"?sort=") + c.x + "\">Filename</a>"),
              std::string::npos);
    EXPECT_NE(page.find(std::string("<a href=\"?sort=") + c.y + "\">Filesize</a>"),
              std::string::npos);
    EXPECT_NE(page.find(std::string("<a href=\"?sort=") + c.z + "\">Filetime</a>"),
              std::string::npos);
  }
}

TEST_F(HttpListingTest, HtmlRowsStatisticsAndFrame) {
  // The last argument is shown verbatim as the server time in the footer.
  std::string page = html_listing(sample(), "/d/", "", "Sat, 13 Dec 2025 10:00:00 GMT");
  EXPECT_NE(page.find("\r\n<tr><td>  <a href=\"./alpha\"><img src=\"/~imgFolder\" /> "
                      "<b>alpha</b></a><td align=center>-<td align=right>12/13/2025 10:00:03 AM"),
            std::string::npos);
  // Sizes use 1024-based units: 5000 / 1024 shows as 4.88 KB, and the stats line sums 300 + 5000 +
  // 300 = 5600 bytes, shown as 5.47 KB.
  EXPECT_NE(page.find("\r\n<tr><td>  <a href=\"./a.bin\"><img src=\"/~imgFile\" /> "
                      "<b>a.bin</b></a><td align=right>4.88 KB<td align=right>12/13/2025 "
                      "10:00:01 AM"),
            std::string::npos);
  EXPECT_NE(page.find("<div id=folderstats>Found: 2 folders and 3 files (5.47 KB)</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<title>Quilo v3.2.0 /d/</title>"), std::string::npos);
  EXPECT_NE(page.find("<a class=big href=\"..\"><img src=\"/~imgUpFolder\" /> UP</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<br />Servertime: Sat, 13 Dec 2025 10:00:00 GMT\r\n"), std::string::npos);

  // A root listing gets no UP link, and an empty one gets no table at all. Zero counts keep the
  // words "folder" and "file", while a count of one uses "files".
  std::string root = html_listing({}, "/", "", "D");
  EXPECT_NE(root.find("<div id=folderstats>Found: 0 folder and 0 file (0 Bytes)</div>"),
            std::string::npos);
  EXPECT_EQ(root.find("<table"), std::string::npos);
  EXPECT_EQ(root.find("UP</a>"), std::string::npos);
  std::string small = html_listing({{"x", false, 10, 0}}, "/", "", "D");
  EXPECT_NE(small.find("Found: 0 folders and 1 files (10 Bytes)"), std::string::npos);
  // Sizes under a kilobyte print as the number, two spaces, then B.
  EXPECT_NE(small.find("<td align=right>10  B<td"), std::string::npos);
}

TEST_F(HttpListingTest, PlainLinesAndLongNames) {
  const time_t t = 1765620000;
  std::string page = plain_listing(
      {{"b.txt", false, 300, t}, {"dir", true, 0, t}, {std::string(60, 'n'), false, 7, t}},
      "/x/");
  // The name column pads to 51 visible characters: "dir/" plus 1 + 46 spaces, and "b.txt" plus 1 +
  // 45. A 60-character name is cut to 47 characters plus "..>" and one space. Sizes right-align in
  // 20 columns, folders show "-" there, and folders come before files.
  EXPECT_EQ(page,
            "<html><head>\r\n<meta http-equiv=\"content-type\" content=\"text/html; "
            "charset=windows-1252\"><title>Index of /x/</title></head>\r\n<body "
            "bgcolor=\"white\">\r\n<h1>Index of /x/</h1><hr><pre><a href=\"..\">../</a>"
            "\r\n<a href=\"./dir/\">dir/</a> " + std::string(57 - 11, ' ') +
            "13-Dec-2025 10:00                   -"
            "\r\n<a href=\"./b.txt\">b.txt</a> " + std::string(56 - 11, ' ') +
            "13-Dec-2025 10:00                 300"
            "\r\n<a href=\"./" + std::string(60, 'n') + "\">" + std::string(47, 'n') +
            "..&gt;</a> 13-Dec-2025 10:00                   7"
            "</pre><hr>\r\n</body></html>");
  // An empty root listing has no "../" line, so the pre block holds only a line break.
  std::string empty = plain_listing({}, "/");
  EXPECT_NE(empty.find("<pre>\r\n</pre>"), std::string::npos);
}

TEST_F(HttpListingTest, NamesShowAsTextAndLinkEncoded) {
  // A name made of markup characters and a path containing angle brackets go through both listing
  // kinds.
  const std::string evil = "<img src=x onerror=alert(1)>\"&.txt";
  std::vector<ListingEntry> e = {{evil, false, 1, 0}};
  for (const std::string& page :
       {html_listing(e, "/<d>/", "", "D"), plain_listing(e, "/<d>/")}) {
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_EQ(page.find("<d>"), std::string::npos);
    // Shown text has &, <, > and " turned into entities.
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;&quot;&amp;.txt"), std::string::npos);
    // Link targets percent-encode spaces, angle brackets, parentheses, =, the quote and & while
    // leaving letters, digits and the dot as they are.
    EXPECT_NE(page.find("href=\"./%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%26.txt\""),
              std::string::npos);
    // The listed path is escaped the same way wherever it appears as text.
    EXPECT_NE(page.find("/&lt;d&gt;/"), std::string::npos);
  }
}

}  // namespace
}  // namespace quilo
