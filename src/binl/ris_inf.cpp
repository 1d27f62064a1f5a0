/*
 * Reads one Net-class INF file and turns each PCI adapter it installs for the target platform and
 * minor version into a driver record holding a service name and a driver file. read_ris_inf walks
 * every [Manufacturer] line and asks choose_decoration which of the line's target decorations fits
 * the RisTarget. It then reads the models section named by that decoration, when the file has that
 * section. Each model line's hardware id goes through parse_pci_hardware_id, and its install
 * section, CopyFiles entry and Services section supply the driver and the service. Records are
 * gathered locally and appended to the caller's vector only after the whole file has been read.
 */
#include "binl/ris_inf.h"

#include <charconv>
#include <set>
#include <utility>

#include "formats/inf_file.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

constexpr int kSystemMajor = 5;
constexpr size_t kNameMax = 99;

// The whole field must be a decimal int: "1" gives 1, while "1a", an empty field or a value out of
// int range give none.
std::optional<int> number(std::string_view s) {
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads 1 to max_digits hex digits at s[*pos].
template <typename T>
bool hex_at(std::string_view s, size_t* pos, size_t max_digits, T* out) {
  uint32_t v = 0;
  size_t n = 0;
  // The loop may take one digit more than max_digits, so an over-long field is seen and refused.
  // With max 4, "VEN_12345" reads five digits and fails, while "VEN_12" gives 0x12. *pos has moved
  // past the digits even on failure.
  while (*pos < s.size() && n <= max_digits) {
    const char c = s[*pos];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = (v << 4) | static_cast<uint32_t>(d);
    ++n;
    ++*pos;
  }
  if (n == 0 || n > max_digits) return false;
  *out = static_cast<T>(v);
  return true;
}

bool literal_at(std::string_view s, size_t* pos, std::string_view lit) {
  if (s.size() - *pos < lit.size() || !iequals(s.substr(*pos, lit.size()), lit)) return false;
  *pos += lit.size();
  return true;
}

std::string cut(std::string s) {
  if (s.size() > kNameMax) s.resize(kNameMax);
  return s;
}

}  // namespace

// This is a case-insensitive substring test in the order x86, ia64, amd64, so "NTamd64" gives 2
// and a bare "NT" gives -1.
int decoration_platform(std::string_view d) {
  if (ifind(d, "x86") != std::string_view::npos) return 0;
  if (ifind(d, "ia64") != std::string_view::npos) return 1;
  if (ifind(d, "amd64") != std::string_view::npos) return 2;
  return -1;
}

// A later decoration replaces an earlier one only when it is more specific. The order is
// platform-neutral NT, then the target platform without a version, then major 5 alone, then
// 5.minor with the highest minor not above the target's. For target x86 minor 1 and {NTx86,
// NTx86.5.0, NTx86.5.2, NTx86.5.1}, taken goes 0, then 1, stays 1 for 5.2, then becomes 3, and the
// exact 5.1 ends the scan.
DecorationChoice choose_decoration(const std::vector<std::string>& decorations, const RisTarget& t) {
  DecorationChoice c;
  bool scanning = true;
  bool taken_version = false, taken_major = false, taken_platform = false;
  int taken_minor = -1;
  for (size_t i = 0; i < decorations.size(); ++i) {
    const std::string_view d = decorations[i];
    if (!istarts_with(d, "NT")) continue;
    const auto parts = split(d, '.');
    auto part = [&](size_t k) { return k < parts.size() ? parts[k] : std::string_view(); };
    // This is checked before the scanning test, so a product type or suite mask is still reported
    // in decorations that come after the choice ended.
    if (!part(3).empty() || !part(4).empty()) c.unexpected = true;
    if (!scanning) continue;
    const int platform = decoration_platform(part(0));
    const std::optional<int> major = part(1).empty() ? std::nullopt : number(part(1));
    const std::optional<int> minor = part(2).empty() ? std::nullopt : number(part(2));
    const bool has_major = !part(1).empty(), has_minor = !part(2).empty();
    if (platform == -1) {
      if (!taken_platform) c.taken = i;
      continue;
    }
    if (platform != t.platform) continue;
    if (!has_major && !has_minor) {
      if (!taken_version) {
        c.taken = i;
        taken_platform = true;
      }
    } else if (major == kSystemMajor && !has_minor) {
      if (!taken_major) {
        c.taken = i;
        taken_platform = taken_version = taken_major = true;
      }
    } else if (major == kSystemMajor && minor && *minor <= t.minor && *minor > taken_minor) {
      c.taken = i;
      taken_platform = taken_version = taken_major = true;
      taken_minor = *minor;
      if (*minor == t.minor) scanning = false;
    }
  }
  return c;
}

std::optional<PciId> parse_pci_hardware_id(std::string_view id) {
  PciId out;
  size_t pos = 0;
  if (!literal_at(id, &pos, "PCI\\VEN_") || !hex_at(id, &pos, 4, &out.vendor)) return std::nullopt;
  if (!literal_at(id, &pos, "&DEV_") || !hex_at(id, &pos, 4, &out.device)) return std::nullopt;
  if (literal_at(id, &pos, "&SUBSYS_")) {
    uint32_t sub = 0;
    if (hex_at(id, &pos, 8, &sub)) out.subsystem = sub;
  }
  return out;
}

int read_ris_inf(const std::string& path, const RisTarget& t, std::vector<AssetDriverRecord>* out, LogList* log) {
  InfFile inf;
  if (!inf.open(path, "Net", kInfStyleWin4 | kInfStyleOldNt)) return 0;
  const auto guid = inf.value("Version", "ClassGUID");
  if (!guid || !iequals(*guid, kNetClassGuid)) return 0;
  const std::string platform_name = kRisPlatformNames[t.platform];

  std::vector<AssetDriverRecord> found;
  std::set<std::pair<uint16_t, uint16_t>> seen;
  InfContext m;
  for (bool more = inf.find_first_line("Manufacturer", std::nullopt, &m); more; more = inf.find_next_line(&m)) {
    const std::string models = inf.string_field(m, 1).value_or("");
    if (models.empty()) continue;
    std::vector<std::string> decorations;
    for (size_t f = 2; f <= inf.field_count(m); ++f) decorations.push_back(*inf.string_field(m, f));
    const DecorationChoice choice = choose_decoration(decorations, t);
    if (choice.unexpected) {
      add_log(log, kLogNotable,
              "BINL Warn: Unexpected param, Please send error code and file to Quilo's coder for analysis");
      add_log(log, kLogNotable, strprintf("BINL Warn: Error code=%d on %s", 1, path.c_str()));
    }
    const int taken_platform = choice.taken ? decoration_platform(split(decorations[*choice.taken], '.')[0]) : -1;
    // For ia64 and amd64, a Manufacturer line is used only through a decoration of that platform.
    // For x86, an undecorated or platform-neutral line still counts.
    if ((t.platform == 1 || t.platform == 2) && taken_platform != t.platform) continue;
    std::string section = models;
    if (choice.taken) {
      const std::string decorated = models + "." + decorations[*choice.taken];
      if (inf.has_section(decorated)) section = decorated;
    }

    InfContext l;
    for (bool ml = inf.find_first_line(section, std::nullopt, &l); ml; ml = inf.find_next_line(&l)) {
      const std::string install = inf.string_field(l, 1).value_or("");
      const auto id = parse_pci_hardware_id(inf.string_field(l, 2).value_or(""));
      if (install.empty() || !id) continue;
      const std::string names[3] = {install + "." + platform_name, install + ".NT", install};
      const std::string* install_section = nullptr;
      for (const auto& n : names)
        if (inf.has_section(n)) {
          install_section = &n;
          break;
        }
      if (!install_section) continue;
      // The install section's BusType must read exactly 5; a missing value also skips the model.
      if (inf.value(*install_section, "BusType") != std::optional<std::string>("5")) continue;
      const std::string copy = inf.value(*install_section, "CopyFiles").value_or("");
      std::string driver;
      // A CopyFiles value starting with @ names the driver file itself. Any other value is taken
      // as the name of a copy section, and that section's first line's first field is the file.
      if (!copy.empty() && copy[0] == '@') {
        driver = copy.substr(1);
      } else {
        InfContext c;
        if (copy.empty() || !inf.find_first_line(copy, std::nullopt, &c)) continue;
        driver = inf.string_field(c, 1).value_or("");
      }
      if (driver.empty()) continue;
      std::string service;
      // The Services section is looked up over the same candidates, independently of the install
      // section chosen. The first candidate whose .Services section exists ends the search, even
      // when its first line gives no service.
      for (const auto& n : names) {
        InfContext s;
        if (inf.has_section(n + ".Services")) {
          if (inf.find_first_line(n + ".Services", std::nullopt, &s)) service = inf.string_field(s, 1).value_or("");
          break;
        }
      }
      if (service.empty()) continue;
      if (!seen.insert({id->vendor, id->device}).second) continue;  // first occurrence wins
      // The count is taken after the insert, so the 151st distinct pair aborts the read; found is
      // then discarded and out is left unchanged.
      if (seen.size() > kMaxInfDrivers) return kInfTooManyDrivers;
      found.push_back(AssetDriverRecord{id->vendor, id->device, id->subsystem, cut(service), cut(driver)});
    }
  }
  out->insert(out->end(), found.begin(), found.end());
  return static_cast<int>(found.size());
}

}  // namespace quilo::binl
