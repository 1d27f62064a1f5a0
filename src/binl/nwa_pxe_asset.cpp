/*
 * Turns the QuiloAsset.inf of an NWA_PXE head directory into the asset file that the menus are
 * built from. prepare_nwa_pxe stamps the inf by CRC together with the head name. It keeps an
 * existing file whose header matches the version, stamp and computer, clearing its fresh flag on
 * first reuse. Otherwise it loads the inf and has read_pxe_description validate and expand the
 * kernel/append/ipappend sets. It then writes a new file marked fresh. Log lines of the
 * description are gathered in a LogList and written afterwards.
 */
#include "binl/nwa_pxe_asset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "binl/binl_files.h"
#include "binl/crc32.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Longest kernel, append or ipappend value kept, in characters.
constexpr size_t kValueMax = 4095;

// A missing key and an empty value both give an empty string; a longer value is cut to limit.
std::string value_of(const ProfileFile& inf, std::string_view key, size_t limit) {
  auto v = inf.get(kAssetInfSection, key);
  if (!v) return std::string();
  std::string s = std::move(*v);
  if (s.size() > limit) s.resize(limit);
  return s;
}

// The search resumes after the inserted text, so a replacement that contains the token is not
// expanded again. For "a$HEAD_DIR$b" with "X": at is 1, from becomes 2, and "b" holds no further
// token.
void replace_all_icase(std::string& s, std::string_view token, std::string_view with) {
  size_t from = 0;
  for (;;) {
    const size_t at = ifind(std::string_view(s).substr(from), token);
    if (at == std::string_view::npos) return;
    s.replace(from + at, token.size(), with);
    from += at + with.size();
  }
}

}  // namespace

// $COMP_NAME$ goes first, so text put in for it is then searched for $HEAD_DIR$ as well.
std::string replace_tokens(std::string_view value, std::string_view computer, std::string_view head) {
  std::string s(value);
  replace_all_icase(s, "$COMP_NAME$", computer);
  replace_all_icase(s, "$HEAD_DIR$", head);
  return s;
}

// Slot 0 holds the older spelling, 1 BIOS, 2 EFI32 and 3 EFI64; the checks run in order and the
// first fault ends the read.
std::optional<PxeDescription> read_pxe_description(const ProfileFile& inf, std::string_view head,
                                                   std::string_view computer,
                                                   const std::string& inf_path, LogList* log) {
  const char* path = inf_path.c_str();
  PxeDescription d;
  d.name = value_of(inf, "asset", 69);
  if (d.name.empty()) {
    add_log(log, kLogNotable, strprintf("BINL Err: \"asset\" not defined in %s", path));
    return std::nullopt;
  }
  d.platform = value_of(inf, "platform", 23);
  if (d.platform.empty()) {
    add_log(log, kLogNotable, strprintf("BINL Err: \"platform\" not defined in %s", path));
    return std::nullopt;
  }
  // Sets: the older spelling, then BIOS, EFI32, EFI64.
  static const char* const kSuffix[] = {"", "_bios", "_efi32", "_efi64"};
  std::string kernel[4], append[4], ipappend[4];
  for (int i = 0; i < 4; ++i) {
    kernel[i] = value_of(inf, std::string("kernel") + kSuffix[i], kValueMax);
    append[i] = value_of(inf, std::string("append") + kSuffix[i], kValueMax);
    ipappend[i] = value_of(inf, std::string("ipappend") + kSuffix[i], kValueMax);
  }
  bool any_complete = false;
  // At least one slot needs both kernel and append.
  for (int i = 0; i < 4; ++i) any_complete |= !kernel[i].empty() && !append[i].empty();
  if (!any_complete) {
    add_log(log, kLogNotable, strprintf("BINL Err: \"kernel/append\" set not defined in %s", path));
    return std::nullopt;
  }
  const bool old_present = !kernel[0].empty() || !append[0].empty() || !ipappend[0].empty();
  const bool bios_present = !kernel[1].empty() || !append[1].empty() || !ipappend[1].empty();
  // The older spelling and the BIOS names cannot both appear, so the copy below never overwrites
  // BIOS values.
  if (old_present && bios_present) {
    add_log(log, kLogNotable,
            strprintf("BINL Err: \"xxx_bios\" and \"xxx\" parameters cannot coexist in %s", path));
    return std::nullopt;
  }
  for (int i = 0; i < 4; ++i) {
    // Each slot has kernel and append together or neither; ipappend is not checked here.
    if (kernel[i].empty() != append[i].empty()) {
      add_log(log, kLogNotable, strprintf("BINL Err: incomplete \"kernel/append\" set/s in %s", path));
      return std::nullopt;
    }
  }
  if (!kernel[0].empty()) {
    const bool ip = !ipappend[0].empty();
    add_log(log, kLogNotable,
            strprintf("BINL Warn: Update parameters \"kernel/append%s\" to \"kernel_BIOS/append_BIOS%s\" in %s",
                      ip ? "/ipappend" : "", ip ? "/ipappend_BIOS" : "", path));
    kernel[1] = kernel[0];
    append[1] = append[0];
    ipappend[1] = ipappend[0];
  }
  // Each platform p gets three records: kernel at 3p, append at 3p+1, ipappend at 3p+2, the last
  // without token replacement. EFI64 (p = 2) fills records 6 to 8; slot 0 is never written
  // directly.
  for (int p = 0; p < 3; ++p) {
    const int i = p + 1;
    if (kernel[i].empty()) continue;  // three empty records
    d.records[3 * p] = replace_tokens(kernel[i], computer, head);
    d.records[3 * p + 1] = replace_tokens(append[i], computer, head);
    d.records[3 * p + 2] = ipappend[i];
    // Only append values are searched, after token replacement.
    if (ifind(d.records[3 * p + 1], "NWA_PXE_SHARE") != std::string_view::npos) d.names_share = true;
  }
  return d;
}

int prepare_nwa_pxe(const std::string& class_dir, const std::string& head, const std::string& computer,
                    bool* share_needed) {
  const std::string dir = class_dir + "/" + head;
  const std::string inf_path = below(dir, kAssetInfName);
  if (!file_exists(inf_path)) return -1;
  const std::string quilo_dir = below(dir, kQuiloDirName);
  if (!make_directories(quilo_dir)) {
    process_log().printf(kLogNotable, "BINL Err: Writing to %s", quilo_dir.c_str());
    return -1;
  }
  const std::string asset_path = below(quilo_dir, kAssetFileName);
  // Changes when the inf's content changes or the head directory is renamed.
  const uint32_t stamp = crc32_file(inf_path) ^ crc32(head);

  std::vector<uint8_t> old;
  // Only the header's bytes are read; the records stay unread.
  if (read_file(asset_path, &old, kAssetHeaderSize)) {
    auto h = parse_asset_header(old);
    // The computer is compared on its first kSizeComputer - 1 characters.
    if (h && h->version == kAssetVersion && h->stamp == stamp && h->computer == computer.substr(0, kSizeComputer - 1)) {
      // A file written anew returns 1 with fresh set; the first run that finds it current clears
      // the flag and returns 0.
      if (h->fresh) {
        h->fresh = 0;
        const auto bytes = build_asset_header(*h);
        if (!write_at(asset_path, bytes.data(), bytes.size(), 0)) {
          process_log().printf(kLogNotable, "BINL Err: Updating %s", asset_path.c_str());
          return -1;
        }
      }
      return 0;
    }
  }

  ProfileFile inf;
  if (!inf.load(inf_path)) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't load %s", inf_path.c_str());
    return -1;
  }
  LogList log;
  auto d = read_pxe_description(inf, head, computer, inf_path, &log);
  for (const auto& e : log) process_log().write(e.level, e.text);
  if (!d) return -1;
  AssetHeader h;
  h.stamp = stamp;
  h.computer = computer;
  h.name = d->name;
  h.platform = d->platform;
  h.fresh = 1;
  const auto bytes = build_pxe_asset_file(h, d->records);
  if (!write_file(asset_path, bytes.data(), bytes.size())) {
    process_log().printf(kLogNotable, "BINL Err: Writing to %s", asset_path.c_str());
    return -1;
  }
  process_log().printf(kLogNotable, "BINL Inf: Created\t\tOK, %s", asset_path.c_str());
  // share_needed may be null and is only ever set to true, never cleared.
  if (d->names_share && share_needed) *share_needed = true;
  return 1;
}

}  // namespace quilo::binl
