/*
 * Builds and applies the edit of a WDS boot image. injection_list gathers the user's additions
 * from $OEM$\$Boot$\$1, the class's Unattend.ini, and, for install and legacy kinds, the network
 * client and a generated Winpeshl.ini, plus a note file. prepare_scratch_files must write those
 * scratch files into temp_dir before wim_update_copy reads them. inject_boot_image checks the boot
 * image's index and architecture, writes an updated copy at the destination, and logs each item's
 * outcome.
 */
#include "binl/wds_injection.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "binl/binl_files.h"
#include "binl/bm_archive.h"
#include "platform/find_data.h"
#include "platform/log_sink.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// The whole image path is compared, so only top-level items such as \Unattend.xml match; the same
// name deeper down has a longer path.
bool excluded(const std::string& image_path) {
  for (const char* n : kNotInjected)
    if (iequals(image_path, n)) return true;
  return false;
}

void walk(const std::string& dir, const std::string& image_dir, std::vector<WimUpdateItem>* items) {
  for (const auto& e : find_entries(dir)) {
    // The check comes before each entry, so the list stops growing once it holds more than
    // kMaxWalkItems and can end one item past that limit.
    if (items->size() > kMaxWalkItems) return;
    const std::string path = dir + "/" + e.name;
    const std::string image_path = image_dir + "\\" + e.name;
    struct stat st;
    // lstat keeps symbolic links from being followed, and entries that vanish or cannot be read
    // are skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // An empty directory is added as a directory item so it still appears in the image; a
      // non-empty one appears only through its contents.
      if (find_entries(path).empty()) {
        items->push_back({path, image_path, true});
      } else {
        walk(path, image_path, items);
      }
    } else if (S_ISREG(st.st_mode) && !excluded(image_path)) {
      // Links and other special files are left out: only what the directory itself holds goes in.
      items->push_back({path, image_path, false});
    }
  }
}

// The scratch files are numbered: 1 is the x86 client, 2 the x64 client, 3 the note, 4 the
// generated Winpeshl.ini.
std::string tmp(const std::string& temp_dir, int n) { return temp_dir + strprintf("/Quilo%d.tmp", n); }

void log_path(int level, const char* fmt, const std::string& path) {
  process_log().printf(level, fmt, path.c_str());
}

}  // namespace

void walk_user_additions(const std::string& boot1_dir, std::vector<WimUpdateItem>* items) {
  if (directory_exists(boot1_dir)) walk(boot1_dir, "", items);
}

std::vector<WimUpdateItem> injection_list(const InjectionListInputs& in) {
  std::vector<WimUpdateItem> items;
  walk_user_additions(below(in.head_dir, "$OEM$\\$Boot$\\$1"), &items);
  const std::string unattend = below(in.class_dir, "Unattend.ini");
  if (file_exists(unattend)) items.push_back({unattend, "\\" + unattend.substr(unattend.rfind('/') + 1), false});
  if (in.type == WdsType::kInstall || in.type == WdsType::kLegacy) {
    items.push_back({tmp(in.temp_dir, in.x64 ? 2 : 1), "\\Windows\\System32\\QuiloPENet.exe", false});
    // A Winpeshl.ini among the user's additions takes the place of the generated one.
    if (!file_exists(below(in.head_dir, "$OEM$\\$Boot$\\$1\\Windows\\System32\\Winpeshl.ini")))
      items.push_back({tmp(in.temp_dir, 4), "\\Windows\\System32\\Winpeshl.ini", false});
  }
  // The note is added only when something else is injected, so an empty list means the image is
  // left unedited.
  if (!items.empty()) items.push_back({tmp(in.temp_dir, 3), "\\Quilo.txt", false});
  return items;
}

std::string edit_note_text() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm t {};
  const time_t s = tv.tv_sec;
  localtime_r(&s, &t);
  return strprintf("[%02d/%02d/%d %02d:%02d:%02d.%03d] \r\nThis WIM has been edited by Quilo v3.2.0\r\n",
                   t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                   static_cast<int>(tv.tv_usec / 1000)) +
         "Quilo web page: https://quilo.example.org/\r\n";
}

// The note is always rewritten with a fresh time. Winpeshl.ini is written only when absent, and
// the archive is extracted only when either client is missing; afterwards both clients must exist.
bool prepare_scratch_files(const std::string& temp_dir, std::span<const uint8_t> archive, bool client) {
  const std::string note = edit_note_text();
  if (!write_file(tmp(temp_dir, 3), note.data(), note.size())) {
    log_path(kLogNotable, "BINL Err: ABORT, Couldn't create %s", tmp(temp_dir, 3));
    return false;
  }
  if (!client) return true;
  if (!file_exists(tmp(temp_dir, 4)) && !write_file(tmp(temp_dir, 4), kWinpeshlText, sizeof kWinpeshlText - 1)) {
    log_path(kLogNotable, "BINL Err: ABORT, Couldn't create %s", tmp(temp_dir, 4));
    return false;
  }
  if (!file_exists(tmp(temp_dir, 1)) || !file_exists(tmp(temp_dir, 2))) {
    if (extract_archive(archive, "^Quilo.*", true, temp_dir, false) != 0 || !file_exists(tmp(temp_dir, 1)) ||
        !file_exists(tmp(temp_dir, 2))) {
      process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't create %s", "^Quilo.*");
      return false;
    }
  }
  return true;
}

std::string injection_source(const InjectionInputs& in) { return wds_boot_wim(in.head_dir, in.kind); }

std::string injection_destination(const InjectionInputs& in) {
  const std::string boot = below(in.head_dir, std::string(kQuiloDirName) + "\\boot");
  return boot + "/" + (in.kind.type == WdsType::kStandalone ? "Quilo" + in.kind.wim_name : "QuiloBoot.wim");
}

int inject_boot_image(const InjectionInputs& in) {
  const std::string source = injection_source(in);
  const std::string dest = injection_destination(in);
  const auto info = read_wim_info(source);
  const WimImageInfo* boot = nullptr;
  // boot_index is 1-based and is checked against the image count before it is used.
  if (info && info->boot_index >= 1 && info->boot_index <= info->images.size())
    boot = &info->images[info->boot_index - 1];
  // Only arch values 0 and 9 pass; 9 selects the x64 client below.
  if (!boot || (boot->arch != 0 && boot->arch != 9)) {
    log_path(kLogNotable, "BINL Err: Not boot image or wrong arch %s", source);
    return -1;
  }
  const int index = static_cast<int>(info->boot_index);
  const bool client = in.kind.type == WdsType::kInstall || in.kind.type == WdsType::kLegacy;
  InjectionListInputs li{in.head_dir, in.class_dir, in.kind.type, boot->arch == 9, in.temp_dir};
  if (client && !prepare_scratch_files(in.temp_dir, in.archive, true)) return -1;
  const auto items = injection_list(li);
  // Returns 0 without writing a destination; for standalone assets the caller then removes any old
  // edited copy.
  if (items.empty()) return 0;
  // For other kinds the note is needed only now that the list is known to be non-empty.
  if (!client && !prepare_scratch_files(in.temp_dir, in.archive, false)) return -1;

  std::vector<WimItemOutcome> outcomes;
  std::string error;
  if (!wim_update_copy(source, dest, index, items, &outcomes, &error)) {
    log_path(kLogNotable, "BINL Err: Creating %s", dest);
    process_log().printf(kLogDetail, "BINL Err: %s", error.c_str());
    return -1;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    const char* slash = it.directory ? "\\" : "";
    // outcomes is read in step with items, one entry per item.
    switch (outcomes[i]) {
      case WimItemOutcome::kAdded:
        process_log().printf(kLogNotable, "BINL Inf: Injected\tOK, %s  Added [%d]%s%s", dest.c_str(), index,
                             it.image_path.c_str(), slash);
        break;
      case WimItemOutcome::kUpdated:
        process_log().printf(kLogNotable, "BINL Inf: Injected\tOK, %s  Updated [%d]%s", dest.c_str(), index,
                             it.image_path.c_str());
        break;
      case WimItemOutcome::kDeclined:
        process_log().printf(kLogNotable, "BINL Warn: Not injecting [%d]%s%s; Already in %s", index,
                             it.image_path.c_str(), slash, dest.c_str());
        break;
    }
    // The pause lets a console that reads the log keep each line.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The item count is returned; a positive value tells the caller an edited WIM was written.
  return static_cast<int>(items.size());
}

}  // namespace quilo::binl
