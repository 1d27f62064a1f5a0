/*
 * Reads a directory and renders it as one of two HTML index pages. enumerate_directory collects a
 * name, kind, size and creation time for each entry, and sort_listing orders the entries by a sort
 * key taken from the query. html_listing and plain_listing each take the entries by value, sort
 * their own copy and format the page. html_listing also builds header links that flip the sort
 * direction of the active column.
 */
#include "http/http_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "http/http_pages.h"
#include "http/http_text.h"
#include "platform/text.h"

namespace quilo {

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Uses the file's birth time when the filesystem reports one through statx, else the modification
// time from the earlier stat.
time_t birth_or_mtime(int dirfd, const char* name, const struct stat& st) {
  struct statx sx {};
  if (statx(dirfd, name, 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return time_t(sx.stx_btime.tv_sec);
  return st.st_mtime;
}

// Short date and time of the HTML listing: "M/d/yyyy" and "hh:mm:ss tt".
std::string html_date(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  // Example: 14:05:09 gives h12 2 and prints "02:05:09 PM"; hour 0 prints 12 AM.
  int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::snprintf(buf, sizeof buf, "%d/%d/%04d %02d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, h12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

// "dd-MMM-yyyy" and "HH:mm" of the plain listing.
void plain_date(time_t t, std::string& date, std::string& time_of_day) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d", tm.tm_mday, kMonths[tm.tm_mon % 12],
                tm.tm_year + 1900);
  date = buf;
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  time_of_day = buf;
}

bool by_name(const ListingEntry& a, const ListingEntry& b) { return icompare(a.name, b.name) < 0; }

}  // namespace

bool enumerate_directory(const std::string& dir, std::vector<ListingEntry>& out) {
  out.clear();
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  int fd = dirfd(d);
  while (dirent* de = readdir(d)) {
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    ListingEntry e;
    e.name = de->d_name;
    struct stat st {};
    // Symbolic links are followed first; a dangling link is then stat-ed itself, and an entry that
    // both calls fail on is left out of the list.
    if (fstatat(fd, de->d_name, &st, 0) != 0 &&
        fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    e.is_dir = S_ISDIR(st.st_mode);
    // Directories always count as size 0, so they add nothing to the listing's total.
    e.size = e.is_dir ? 0 : uint64_t(st.st_size);
    e.created = birth_or_mtime(fd, de->d_name, st);
    out.push_back(std::move(e));
  }
  closedir(d);
  // Returns false only when the directory cannot be opened; out is cleared first either way.
  return true;
}

void sort_listing(std::vector<ListingEntry>& entries, std::string_view sort) {
  // Negative when only a is a directory; each ordering below reads the sign itself, so the size
  // sort can put files first.
  auto dirs_first = [](const ListingEntry& a, const ListingEntry& b) -> int {
    if (a.is_dir != b.is_dir) return a.is_dir ? -1 : 1;
    return 0;
  };
  // Name order, descending only for "dn"; directories stay ahead of files in both directions. Keys
  // other than the six listed leave the read order untouched.
  if (sort.empty() || sort == "an" || sort == "dn") {
    bool desc = sort == "dn";
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      if (int k = dirs_first(a, b)) return k < 0;
      int c = icompare(a.name, b.name);
      return desc ? c > 0 : c < 0;
    });
  } else if (sort == "asn" || sort == "dsn") {
    bool desc = sort == "dsn";
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      if (int k = dirs_first(a, b)) return k > 0;  // files first
      if (a.size != b.size) return desc ? a.size > b.size : a.size < b.size;
      return by_name(a, b);
    });
  } else if (sort == "atn" || sort == "dtn") {
    bool desc = sort == "dtn";
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      if (int k = dirs_first(a, b)) return k < 0;
      if (a.created != b.created) return desc ? a.created > b.created : a.created < b.created;
      return by_name(a, b);
    });
  }
}

std::string html_listing(std::vector<ListingEntry> entries, std::string_view path,
                         std::string_view sort, std::string_view date) {
  sort_listing(entries, sort);
  // x, y and z are the sort keys behind the Filename, Filesize and Filetime links: the active
  // column's link flips its direction and the other two ask for ascending, so the default (empty
  // or "an") offers "dn" for names.
  const char *x = "dn", *y = "asn", *z = "atn";
  if (sort == "asn") {
    x = "an"; y = "dsn"; z = "atn";
  } else if (sort == "atn") {
    x = "an"; y = "asn"; z = "dtn";
  } else if (sort == "dn" || sort == "dsn" || sort == "dtn") {
    x = "an"; y = "asn"; z = "atn";
  }
  std::string table;
  unsigned folders = 0, files = 0;
  uint64_t total = 0;
  char buf[512];
  if (!entries.empty()) {
    std::snprintf(buf, sizeof buf,
                  "<table cellpadding=5 style=\"border-collapse:collapse; border:1px solid "
                  "#BBF;\">\r\n<tr><th style=\"border:1px solid #BBF;\"><a "
                  "href=\"?sort=%s\">Filename</a>\r\n<th style=\"border:1px solid #BBF;\"><a "
                  "href=\"?sort=%s\">Filesize</a>\r\n<th style=\"border:1px solid #BBF;\"><a "
                  "href=\"?sort=%s\">Filetime</a>\r\n",
                  x, y, z);
    table = buf;
    for (const auto& e : entries) {
      std::string link = percent_encode(e.name, false);
      std::string text = html_escape(e.name);
      std::string when = html_date(e.created);
      table += "\r\n<tr><td>  <a href=\"./" + link + "\"><img src=\"";
      table += e.is_dir ? "/~imgFolder" : "/~imgFile";
      table += "\" /> <b>" + text + "</b></a>";
      if (e.is_dir) {
        table += "<td align=center>-<td align=right>" + when;
        ++folders;
      } else {
        table += "<td align=right>" + size_text(e.size) + "<td align=right>" + when;
        ++files;
      }
      // Directories add 0 here, so total is the sum of file sizes.
      total += e.size;
    }
    table += "</table>";
  }
  std::string stats;
  if (entries.empty()) {
    stats = "Found: 0 folder and 0 file (0 Bytes)";
  } else {
    // Units step at 1 GiB, 1 MiB and 1 KiB; for example, a total of 1536 bytes prints "1.50 KB".
    if (total >= (1ull << 30))
      std::snprintf(buf, sizeof buf, "Found: %u folders and %u files (%.2f GB)", folders, files,
                    double(total) / double(1ull << 30));
    else if (total >= (1ull << 20))
      std::snprintf(buf, sizeof buf, "Found: %u folders and %u files (%.2f MB)", folders, files,
                    double(total) / double(1ull << 20));
    else if (total >= 1024)
      std::snprintf(buf, sizeof buf, "Found: %u folders and %u files (%.2f KB)", folders, files,
                    double(total) / 1024.0);
    else
      std::snprintf(buf, sizeof buf, "Found: %u folders and %u files (%lu Bytes)", folders,
                    files, static_cast<unsigned long>(total));
    stats = buf;
  }
  std::string shown = html_escape(path);
  // The root gets no UP link, as it has no parent to go to.
  std::string up = path == "/" ? std::string()
                               : "<a class=big href=\"..\"><img src=\"/~imgUpFolder\" /> UP</a>";
  std::string page = kXhtmlDoctype;
  page += "\r\n<html>\r\n<head>\r\n  <meta http-equiv=\"content-type\" content=\"text/html; "
          "charset=UTF-8\" />\r\n  <style type=\"text/css\">\r\n  ";
  page += kHttpStyleSheet;
  page += "\r\n  </style>\r\n  <title>";
  page += std::string(kHttpProduct) + " " + shown;
  page += "</title>\r\n  <link rel=\"shortcut icon\" href=\"favicon.ico\" />\r\n</head>\r\n"
          "<body>\r\n<div id=folderlabel>Folder</div>\r\n<div id=folder>";
  page += shown + "</div>\r\n<div id=body>\r\n" + up + "\r\n<div id=folderstats>" + stats +
          "</div>\r\n" + table + "\r\n</div>\r\n<div id=footer>\r\n<a>" + kHttpProduct +
          " HTTP Server module</a>\r\n<br />Servertime: " + std::string(date) +
          "\r\n</div>\r\n</body>\r\n</html>\r\n";
  return page;
}

std::string plain_listing(std::vector<ListingEntry> entries, std::string_view path) {
  // Always name order, directories first, whatever sort key the request carried.
  sort_listing(entries, "");
  std::string lines;
  char buf[128];
  for (const auto& e : entries) {
    std::string display = e.name + (e.is_dir ? "/" : "");
    // Width is counted on the name as it shows, the cut mark as its six source characters.
    size_t shown_len;
    std::string shown;
    // Example: a 60-character display name keeps 47 characters plus "..&gt;" and counts as 53
    // wide.
    if (display.size() > 50) {
      shown = html_escape(display.substr(0, 47)) + "..&gt;";
      shown_len = 47 + 6;
    } else {
      shown = html_escape(display);
      shown_len = display.size();
    }
    std::string date, time_of_day;
    plain_date(e.created, date, time_of_day);
    // The date is right-aligned in a field of 61 minus the name width; a 5-character name leaves a
    // 56-wide field, so the 11-character date is preceded by 45 spaces. Wider names shrink the
    // field, and snprintf then prints the date unpadded.
    int width = 61 - int(shown_len);
    lines += "\r\n<a href=\"./" + percent_encode(e.name, false) + (e.is_dir ? "/" : "") +
             "\">" + shown + "</a> ";
    std::snprintf(buf, sizeof buf, "%*s %s", width, date.c_str(), time_of_day.c_str());
    lines += buf;
    if (e.is_dir) {
      // 19 spaces and a dash fill the same 20 columns as the size field.
      lines += "                   -";
    } else {
      std::snprintf(buf, sizeof buf, "%20llu", static_cast<unsigned long long>(e.size));
      lines += buf;
    }
  }
  // An empty directory still gets one line break inside the pre block.
  if (entries.empty()) lines = "\r\n";
  std::string shown = html_escape(path);
  std::string parent = path == "/" ? std::string() : "<a href=\"..\">../</a>";
  return "<html><head>\r\n<meta http-equiv=\"content-type\" content=\"text/html; "
         "charset=windows-1252\"><title>Index of " +
         shown + "</title></head>\r\n<body bgcolor=\"white\">\r\n<h1>Index of " + shown +
         "</h1><hr><pre>" + parent + lines + "</pre><hr>\r\n</body></html>";
}

}  // namespace quilo
