/*
 * Produces or updates the answer file of a WIA_RIS asset. A missing file is written from
 * kTemplate, with its %s slots filled by the UNC source path, the redirector device path and the
 * architecture. An existing file is loaded as a profile, its setup keys are overwritten one by
 * one, \Drivers\NIC is appended to OemPnpDriversPath when absent, and the file is saved. Each
 * outcome logs one notable line and returns 0 or -1.
 */
#include "binl/winnt_sif.h"

#include "binl/binl_files.h"
#include "platform/log_sink.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// An existing OemPnpDriversPath is cut to this many characters before the check for \Drivers\NIC.
constexpr size_t kOemPathMax = 499;

const char* const kTemplate[] = {
    "[data]",
    "floppyless = \"1\"",
    "msdosinitiated = \"1\"",
    "; Needed for second stage",
    "OriSrc = \"%s\"",
    "OriTyp = \"4\"",
    "LocalSourceOnCD = 1",
    "DisableAdminAccountOnDomainJoin = 1",
    "",
    "[SetupData]",
    "OsLoadOptions = \"/fastdetect\"",
    "; Needed for first stage",
    "SetupSourceDevice = \"%s\"",
    "Architecture = \"%s\"",
    "",
    "[UserData]",
    "ComputerName = *",
    "",
    "[RemoteInstall]",
    "Repartition = no",
    "UseWholeDisk = no",
    "",
    "[Unattended]",
    "OemPreinstall = yes",
    "OemPnpDriversPath = \\Drivers\\NIC",
    ";DriverSigningPolicy = Ignore",
    "",
};

}  // namespace

std::string sif_unc_path(const SifValues& v) {
  return "\\\\" + v.computer + "\\" + kRisShareName + "\\" + v.relative;
}

std::string sif_device_path(const SifValues& v) {
  return "\\Device\\LanmanRedirector\\" + v.computer + "\\" + kRisShareName + "\\" + v.relative;
}

std::string winnt_sif_template(const SifValues& v) {
  std::string out;
  for (const char* line : kTemplate) {
    std::string text = line;
    if (const size_t at = text.find("%s"); at != std::string::npos) {
      // The key is the text up to the first space, such as "OriSrc". The only other line holding
      // %s is Architecture, which takes v.architecture.
      const std::string_view key(line, std::string_view(line).find(' '));
      std::string with = key == "OriSrc" ? sif_unc_path(v) : key == "SetupSourceDevice" ? sif_device_path(v) : v.architecture;
      text.replace(at, 2, with);
    }
    out += text;
    out += "\t\r\n";
  }
  return out;
}

std::optional<std::string> oem_pnp_drivers_path(std::string_view current) {
  for (std::string_view entry : split(current, ';'))
    if (iequals(trim(entry), kOemNicDir)) return std::nullopt;
  std::string out(current);
  if (!out.empty()) out += ';';
  out += kOemNicDir;
  return out;
}

int write_or_edit_winnt_sif(const std::string& path, const SifValues& v) {
  if (!file_exists(path)) {
    const std::string text = winnt_sif_template(v);
    if (!write_file(path, text.data(), text.size())) {
      process_log().printf(kLogNotable, "BINL Err: Creating %s", path.c_str());
      return -1;
    }
    process_log().printf(kLogNotable, "BINL Inf: Created\t\tOK, %s", path.c_str());
    return 0;
  }
  ProfileFile sif;
  bool ok = sif.load(path);
  if (ok) {
    // Quoted to match the OriSrc and SetupSourceDevice lines of the template.
    const std::string unc = "\"" + sif_unc_path(v) + "\"";
    const std::string device = "\"" + sif_device_path(v) + "\"";
    sif.set("data", "floppyless", "\"1\"");
    sif.set("data", "msdosinitiated", "\"1\"");
    sif.set("data", "OriSrc", unc.c_str());
    sif.set("data", "OriTyp", "\"4\"");
    sif.set("data", "LocalSourceOnCD", "1");
    sif.set("data", "DisableAdminAccountOnDomainJoin", "1");
    sif.set("SetupData", "OsLoadOptions", "\"/fastdetect\"");
    sif.set("SetupData", "SetupSourceDevice", device.c_str());
    sif.set("SetupData", "Architecture", v.architecture.c_str());
    sif.set("UserData", "ComputerName", "*");
    sif.set("Unattended", "OemPreinstall", "yes");
    std::string current = sif.get("Unattended", "OemPnpDriversPath").value_or("");
    if (current.size() > kOemPathMax) current.resize(kOemPathMax);
    // When NIC is already listed, nullopt leaves the stored value untouched, untruncated.
    if (auto updated = oem_pnp_drivers_path(current)) sif.set("Unattended", "OemPnpDriversPath", updated->c_str());
    ok = sif.save(path);
  }
  // A failed load and a failed save log the same error line.
  if (!ok) {
    process_log().printf(kLogNotable, "BINL Err: Editing %s", path.c_str());
    return -1;
  }
  process_log().printf(kLogNotable, "BINL Inf: Edited\t\t\tOK, %s", path.c_str());
  return 0;
}

}  // namespace quilo::binl
