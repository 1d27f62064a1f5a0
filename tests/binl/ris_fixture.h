// Stand-in WIA_RIS trees for the RIS tests: INF files of class Net written in the real format,
// PRODSPEC.INI and BIOSINFO.INF, and cabinets made with gcab.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quilo::binl::test {

namespace fs = std::filesystem;

// ClassGUID written into every INF these helpers make unless net_inf is given another one; tests
// that pass a different GUID expect the file to yield no records.
inline constexpr char kNetGuid[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Two makers: Contoso with 5.1 and 5.2 models sections and an amd64 one, Fabrikam undecorated.
// Every way of naming install, copy and services sections appears once; lines that must be
// skipped say so.
inline std::string net_inf(const std::string& guid = kNetGuid) {
  // The leading adjacent literals join into one literal at compile time, and adding guid turns the
  // rest of the chain into std::string. Every line ends in CRLF. For an x86 5.1 target the reader
  // is expected to keep C100 with subsystem 00018086 only, since the next line repeats the same
  // vendor and device. It also keeps C200, whose file and service names come through %C200.File%
  // and %C200.Svc%. It keeps F1 with its first listed ID, DEV_8139, for three records in all.
  return "; stand-in network driver\r\n"
         "[Version]\r\n"
         "Signature   = \"$Windows NT$\"\r\n"
         "Class       = Net\r\n"
         "ClassGUID   = " + guid + "\r\n"
         "Provider    = %Contoso%\r\n"
         "DriverVer   = 03/15/2004,8.0.1.0\r\n"
         "\r\n"
         "[Manufacturer]\r\n"
         "%Contoso% = Contoso, NTx86.5.1, NTx86.5.2, NTamd64\r\n"
         "%Fabrikam% = Fabrikam\r\n"
         "\r\n"
         "[Contoso.NTx86.5.1]\r\n"
         "%C100.Desc% = C100.ndi, PCI\\VEN_8086&DEV_1229&SUBSYS_00018086 ; with subsystem\r\n"
         "%C100.Desc% = C100.ndi, PCI\\VEN_8086&DEV_1229&SUBSYS_00028086 ; same pair again\r\n"
         "%C200.Desc% = C200.ndi, PCI\\VEN_8086&DEV_1209\r\n"
         "%C300.Desc% = C300.ndi, PCI\\VEN_8086&DEV_2449 ; BusType 1: skipped\r\n"
         "%C400.Desc% = C400.ndi, USB\\VID_0B95&PID_1720 ; not PCI: skipped\r\n"
         "%C500.Desc% = C500.ndi, PCI\\VEN_8086&DEV_1051 ; no services: skipped\r\n"
         "\r\n"
         "[Contoso.NTx86.5.2]\r\n"
         "%C200.Desc% = C200.ndi, PCI\\VEN_8086&DEV_1209\r\n"
         "%C600.Desc% = C600.ndi, pci\\ven_8086&dev_103a&subsys_00011179\r\n"
         "\r\n"
         "[Contoso.NTamd64]\r\n"
         "%C100.Desc% = C100.ndi, PCI\\VEN_8086&DEV_1229\r\n"
         "\r\n"
         "[Fabrikam]\r\n"
         "%F1.Desc% = F1.Install, \"PCI\\VEN_10EC&DEV_8139\", PCI\\VEN_10EC&DEV_8138\r\n"
         "\r\n"
         "; install sections: platform-decorated, .NT and plain\r\n"
         "[C100.ndi.NTx86]\r\n"
         "BusType   = 5\r\n"
         "CopyFiles = C100.CopyFiles\r\n"
         "[C100.ndi.NTamd64]\r\n"
         "BusType   = 5\r\n"
         "CopyFiles = @c100x64.sys\r\n"
         "[C100.ndi.NTx86.Services]\r\n"
         "AddService = C100, 2, C100.Service\r\n"
         "[C100.ndi.NTamd64.Services]\r\n"
         "AddService = C100x64, 2, C100.Service\r\n"
         "[C100.CopyFiles]\r\n"
         "c100nt5.sys,,,2\r\n"
         "\r\n"
         "[C200.ndi.NT]\r\n"
         "BusType = 5\r\n"
         "CopyFiles = @%C200.File%\r\n"
         "[C200.ndi.NT.Services]\r\n"
         "AddService = %C200.Svc%, 2, C200.Service\r\n"
         "\r\n"
         "[C300.ndi]\r\n"
         "BusType = 1\r\n"
         "CopyFiles = @c300.sys\r\n"
         "[C300.ndi.Services]\r\n"
         "AddService = C300, 2, C300.Service\r\n"
         "\r\n"
         "[C500.ndi]\r\n"
         "BusType = 5\r\n"
         "CopyFiles = @c500.sys\r\n"
         "\r\n"
         "[C600.ndi]\r\n"
         "BusType = 5\r\n"
         "CopyFiles = @c600.sys\r\n"
         "[C600.ndi.Services]\r\n"
         "AddService = C600, 2, C600.Service\r\n"
         "\r\n"
         "[F1.Install]\r\n"
         "BusType = 5\r\n"
         "CopyFiles = F1.Files, F1.More\r\n"
         "[F1.Files]\r\n"
         "rtl8139.sys\r\n"
         "[F1.Install.Services]\r\n"
         "AddService = RTL8139, 2, F1.Service\r\n"
         "\r\n"
         "[Strings]\r\n"
         "Contoso   = \"Contoso Networks\"\r\n"
         "Fabrikam  = \"Fabrikam, Inc.\"\r\n"
         "C100.Desc = \"Contoso 100 Adapter\"\r\n"
         "C200.Desc = \"Contoso 200 Adapter\"\r\n"
         "C300.Desc = \"Contoso 300 Adapter\"\r\n"
         "C400.Desc = \"Contoso USB Adapter\"\r\n"
         "C500.Desc = \"Contoso 500 Adapter\"\r\n"
         "C600.Desc = \"Contoso 600 Adapter\"\r\n"
         "F1.Desc   = \"Fabrikam Fast Ethernet\"\r\n"
         "C200.File = c200.sys\r\n"
         "C200.Svc  = C200\r\n";
}

// A Net INF naming count adapters (distinct devices from 0x1000 on, one repeated when dup).
inline std::string many_adapters_inf(int count) {
  std::string s = std::string("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID=") + kNetGuid +
                  "\r\n[Manufacturer]\r\nMaker = Models\r\n[Models]\r\n";
  // Each formatted line is 33 fixed characters, four or more hex digits and CRLF, about 40 bytes,
  // so 96 bytes leaves room.
  char line[96];
  for (int i = 0; i < count; ++i) {
    // Device IDs run from 0x1000 upward, so count 150 gives DEV_1000 to DEV_1095, all distinct.
    // Every line names the one install section Inst, which has BusType 5, a CopyFiles and a
    // Services section, so each line can become a record. Callers that want a repeated pair append
    // their own extra lines.
    std::snprintf(line, sizeof line, "Adapter = Inst, PCI\\VEN_1234&DEV_%04X\r\n", 0x1000 + i);
    s += line;
  }
  return s + "[Inst]\r\nBusType=5\r\nCopyFiles=@many.sys\r\n[Inst.Services]\r\nAddService=Many,2,Svc\r\n";
}

// Writes the FF FE byte-order mark and then each input byte followed by a zero byte. This is
// correct UTF-16LE only for ASCII input: "Ab" becomes the mark, then 'A', 0, 'b', 0.
inline std::string utf16le(const std::string& ascii) {
  std::string out("\xFF\xFE", 2);
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Creates missing parent directories first. It writes in binary mode so the CRLF line endings
// reach the file unchanged, and it replaces any earlier contents. A failed write is not reported.
inline void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string.
inline std::string get(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A cabinet at cab holding the given files (name, contents), made with gcab.
inline bool make_cab(const fs::path& cab, const std::vector<std::pair<std::string, std::string>>& files) {
  // The source files are staged in a sibling directory named after the cabinet plus ".src". The
  // command changes into that directory so gcab stores bare names, which is why the cabinet path
  // has to be made absolute.
  const fs::path work = cab.parent_path() / (cab.filename().string() + ".src");
  fs::create_directories(work);
  std::string cmd = "cd '" + work.string() + "' && gcab -c -n -z '" + fs::absolute(cab).string() + "'";
  for (const auto& [name, data] : files) {
    put(work / name, data);
    cmd += " '" + name + "'";
  }
  // Success means only that the shell command exited with status 0; gcab's output is discarded.
  // The staging directory is removed whether or not the command worked.
  const bool ok = std::system((cmd + " >/dev/null").c_str()) == 0;
  fs::remove_all(work);
  return ok;
}

// A whole XP-like head directory below class_dir: I386 with the boot files and version files.
inline bool make_ris_tree(const fs::path& head, const std::string& driver_ver = "07/01/2001,5.1.2600.0") {
  // Only the I386 platform directory is made. Each cabinet stores a name that differs from its own
  // (SETUPLDR.EX_ holds SETUPLDR.EXE), so preparation has to expand it rather than copy it.
  const fs::path i386 = head / "I386";
  put(i386 / "NTDETECT.COM", "stand-in ntdetect");
  put(i386 / "BOOTFONT.BIN", "stand-in bootfont");
  put(i386 / "PRODSPEC.INI",
      "[Product Specification]\r\nProduct=Stand-in Windows XP Professional\r\nVersion=5.0\r\n"
      "Localization=English\r\nServicePackNumber=2\r\n");
  // The DriverVer value written here decides the OS minor: the default reads as 5.1, and the
  // Refusals test swaps in a 6.0 value to force a refusal.
  put(i386 / "BIOSINFO.INF", "[Version]\r\nSignature=\"$Windows NT$\"\r\nDriverVer=" + driver_ver + "\r\n");
  // Because of &&, the second cabinet is not made if the first fails, and the tree then counts as
  // failed.
  return make_cab(i386 / "SETUPLDR.EX_", {{"SETUPLDR.EXE", "stand-in setup loader"}}) &&
         make_cab(i386 / "STARTROM.N1_", {{"STARTROM.N12", "stand-in startrom"}});
}

}  // namespace quilo::binl::test
