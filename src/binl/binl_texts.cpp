/*
 * Fixed texts the BINL run writes into the repository: the F1 help screen of the PXE menus, one
 * readme per asset class, and the EULA in the TFTP root. All use CRLF line ends. The readmes and
 * the EULA begin with the shared banner, and each class readme adds the same head-directory rules
 * after its own introduction. f1_screen and eula_text build their strings once as function-local
 * statics and return references; class_readme builds a new string on each call.
 */
#include "binl/binl_texts.h"

namespace quilo::binl {

const char kReadmeBanner[] =
    "============================================================================\r\n"
    "  Quilo v3.2.0 - network boot and install server\r\n"
    "============================================================================\r\n\r\n";

namespace {

// These rules match the checks of scan_class: a name starting with "off_" in any letter case is
// skipped without a log line, while a space or a '?' is logged and skipped. No other character is
// checked there, so non-ASCII names are not rejected by the scan itself.
const char kHeadRules[] =
    "Head directory names may not contain spaces or non-ASCII characters (a name\r\n"
    "with a space or a '?' is reported and skipped). A head directory whose name\r\n"
    "begins with \"off_\" (any letter case) is switched off: it is not prepared and\r\n"
    "its menu entry is hidden until the prefix is removed again.\r\n\r\n";

}  // namespace

const std::string& f1_screen() {
  // Built on the first call; binl_prepare writes it create-new, so a changed text reaches only the
  // platforms whose F1 file is still missing.
  static const std::string s =
      "\x19\x0c"
      "\x0f"
      "1FWelcome to Quilo multi-OS PXE Boot/Install Menu !\x0f"
      "07\r\n\r\n"
      "This menu is generated and maintained automatically: each start of the\r\n"
      "BINL service gives every prepared asset its own entry.\r\n\r\n"
      "It boots and installs several Windows and Linux systems over the network\r\n"
      "and can be customised: your own entries in menu.def are kept.\r\n\r\n"
      "Product web page: https://quilo.example.org/ (help and news)\r\n\r\n"
      "\x0f"
      "0E  Press ESC to return to the boot/install menu\r\n";
  return s;
}

std::string class_readme(AssetClass c) {
  // The switch covers the three classes; a value outside them returns the banner alone.
  std::string t = kReadmeBanner;
  switch (c) {
    case AssetClass::WiaRis:
      t += "WIA_RIS: network installs of Windows 2000, XP and Server 2003 (RIS type).\r\n\r\n"
           "Copy each distribution (the content of its CD) into a head directory of its\r\n"
           "own below this directory, for example:\r\n\r\n"
           "  WIA_RIS\\xp_32\\i386\\...\r\n"
           "  WIA_RIS\\w2k3_32\\i386\\...\r\n\r\n";
      t += kHeadRules;
      // The share named here is the one scan_class asks to be tested once a RIS asset has its
      // asset file.
      t += "These installs read their files over SMB: share the TFTP root as\r\n"
           "WIA_RIS_SHARE, readable without a login (a null-session share).\r\n";
      break;
    case AssetClass::WiaWds:
      t += "WIA_WDS: network installs of Windows Vista and later (WDS type), legacy\r\n"
           "installs with a Windows PE image, and stand-alone WIM images.\r\n\r\n"
           "Copy each distribution into a head directory of its own, for example:\r\n\r\n"
           "  WIA_WDS\\W10_64\\sources\\boot.wim\r\n"
           "  WIA_WDS\\W10_64\\sources\\install.wim\r\n\r\n";
      t += kHeadRules;
      // WIA_WDS_SHARE is tested when a head directory of this class is typed as an install tree.
      t += "The installs read their files over SMB: share this directory as\r\n"
           "WIA_WDS_SHARE, readable by a named user. Put that user's credentials in an\r\n"
           "optional Unattend.ini in the head directory:\r\n\r\n"
           "  [windowsPE-Setup-Login-Credentials]\r\n"
           "  Domain=WORKGROUP\r\n"
           "  Username=install\r\n"
           "  Password=secret\r\n";
      break;
    case AssetClass::NwaPxe:
      t += "NWA_PXE: anything else that boots over PXE (Linux installers and live\r\n"
           "systems, memory tests, ...). Each head directory holds the files and a\r\n"
           "QuiloAsset.inf that says how the menus start it, for example:\r\n\r\n"
           "  NWA_PXE\\debian12\\linux\r\n"
           "  NWA_PXE\\debian12\\initrd.gz\r\n"
           "  NWA_PXE\\debian12\\QuiloAsset.inf\r\n\r\n";
      t += kHeadRules;
      // The two token groups differ: the first pair is replaced during preparation, the second is
      // left in the menu text for the boot program on the client.
      t += "QuiloAsset.inf:\r\n\r\n"
           "  [PXEQUILO_MENU_ENTRY]\r\n"
           "  asset=Debian 12 installer\r\n"
           "  platform=x86_64\r\n"
           "  kernel_bios=::NWA_PXE/$HEAD_DIR$/linux\r\n"
           "  append_bios=initrd=::NWA_PXE/$HEAD_DIR$/initrd.gz priority=low\r\n"
           "  kernel_efi64=::NWA_PXE/$HEAD_DIR$/linux\r\n"
           "  append_efi64=initrd=::NWA_PXE/$HEAD_DIR$/initrd.gz priority=low\r\n\r\n"
           "asset and platform are required; give kernel_xxx and append_xxx together\r\n"
           "for each of bios, efi32 and efi64 that the asset supports (ipappend_xxx is\r\n"
           "optional). Paths starting with :: are taken from the TFTP root.\r\n\r\n"
           "Tokens replaced when the asset is prepared (any letter case):\r\n"
           "  $COMP_NAME$   the name of the Quilo server\r\n"
           "  $HEAD_DIR$    the name of the head directory\r\n"
           "Tokens the boot program on the client replaces:\r\n"
           "  $IP_CLNT$ client address, $IP_BSRV$ boot server, $IP_GWAY$ gateway,\r\n"
           "  $IP_MASK$ network mask\r\n\r\n"
           "An asset whose append line names NWA_PXE_SHARE needs this directory shared\r\n"
           "as NWA_PXE_SHARE.\r\n";
      break;
  }
  return t;
}

const std::string& eula_text() {
  // Written only when QuiloEULA.txt is missing, so a changed text never replaces an existing file.
  static const std::string s = std::string(kReadmeBanner) +
      "LICENCE AGREEMENT\r\n\r\n"
      "Quilo is provided \"as is\", without warranty of any kind, express or implied,\r\n"
      "including but not limited to the warranties of merchantability, fitness for a\r\n"
      "particular purpose and non-infringement. In no event shall the authors be\r\n"
      "liable for any claim, damages or other liability arising from the use of the\r\n"
      "software.\r\n\r\n"
      "The boot programs that Quilo unpacks into BM\\PXEQUILO come from the SYSLINUX\r\n"
      "project and are distributed under the GNU General Public License, version 2.\r\n"
      "Operating systems and programs that you place in the repository remain\r\n"
      "subject to their own licences; installing them over the network does not\r\n"
      "change those terms.\r\n\r\n"
      "By using Quilo you accept these terms.\r\n";
  return s;
}

}  // namespace quilo::binl
