// The menu editor and numbering over line lists: every case a menu file meets when the
// repository changes under it.
#include <gtest/gtest.h>

#include "binl/menu_lines.h"

namespace quilo::binl {
namespace {

MenuAsset pxe(const std::string& head, const std::string& kernel = "::NWA_PXE/x/vmlinuz",
              bool fresh = false) {
  MenuAsset a;
  a.cls = AssetClass::NwaPxe;
  a.head = head;
  // rfind with start position 0 can only match at index 0, so this is a prefix test: "off_old" is
  // switched off, while a head that merely contains "off_" elsewhere is not.
  a.off = head.rfind("off_", 0) == 0;
  a.has_file = !a.off;
  // An empty kernel leaves the asset unlisted, which is how these tests model an NWA_PXE asset
  // with no kernel for the platform; a switched-off head also clears has_file and listed.
  a.listed = !a.off && !kernel.empty();
  a.fresh = fresh;
  a.name = "Asset " + head;
  a.platform_text = "x64";
  // The append text carries the head, so each entry's append line in the expected output tells the
  // assets apart.
  a.pxe = {kernel, "console=ttyS0 m=" + head, ""};
  return a;
}

// Builds a listed Windows asset whose boot path joins the class name, head and _QUILO_\boot with
// backslashes; WiaRis with "xp" gives WIA_RIS\xp\_QUILO_\boot, which the created BIOS menu writes
// after "::" on its append line.
MenuAsset wia(AssetClass c, const std::string& head) {
  MenuAsset a;
  a.cls = c;
  a.head = head;
  a.has_file = true;
  a.listed = true;
  a.name = "Windows " + head;
  a.platform_text = "x86";
  a.boot_path = std::string(class_name(c)) + "\\" + head + "\\_QUILO_\\boot";
  return a;
}

// Runs the same split, edit and join round trip the editor applies to a menu file and returns the
// rewritten text; the edit's result code is stored only when a pointer is given, so most callers
// ignore it.
std::string edited(const std::string& menu, const std::vector<MenuAsset>& assets, int* result = nullptr) {
  MenuLines lines = split_menu_lines(menu);
  const int r = edit_menu_lines(lines, assets);
  if (result) *result = r;
  return join_menu_lines(lines);
}

// A hand-written entry with mixed-case keywords, a tab, trailing spaces, a comment and a leading
// blank line, used to check that user lines survive byte for byte except for the number put into
// their label.
const std::string kUserEntry =
    "\r\n"
    "# my own entry\r\n"
    "LABEL local\r\n"
    "\tMENU LABEL Boot from disk   \r\n"
    "  localboot 0\r\n";

// Keywords match without regard to case after leading whitespace, but label, submenu, separator
// and title lines count only when they end in CR LF, while an entry start accepts a bare LF; "MENU
// END x" and "LABELS" show that the keyword must stand alone.
TEST(MenuLines, ClassifiesInOrderAndNeedsCrLf) {
  struct Case {
    const char* line;
    int kind;
  } cases[] = {
      {"LABEL x\r\n", kLineEntry},
      {"  label\tx\n", kLineEntry},  // entry starts need no CR LF
      {"  Menu Label ^ 1) a\r\n", kLineLabel},
      {"menu label a\n", kLineOther},  // LF only: not a label
      {"MENU BEGIN tools\r\n", kLineSubBegin},
      {"MENU END\r\n", kLineSubEnd},
      {"MENU END x\r\n", kLineOther},
      {"menu separator\r\n", kLineSeparator},
      {"MENU TITLE t\r\n", kLineTitle},
      {"LABELS\r\n", kLineOther},
      {"kernel x\r\n", kLineOther},
  };
  for (const auto& c : cases) {
    // Attaches the line text to any failure, so the failing case is named in the output.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify_menu_line(c.line), c.kind);
  }
}

// Each line keeps its own terminator, so joining returns the input exactly; the 6000-byte line is
// cut into two pieces, the first kMenuLineMax long, giving five lines with the unterminated "last"
// as its own line.
TEST(MenuLines, SplitKeepsLineEndsAndCutsLongLines) {
  const std::string longline(6000, 'a');
  const std::string text = "a\r\nb\n" + longline + "\r\nlast";
  auto lines = split_menu_lines(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "a\r\n");
  EXPECT_EQ(lines[2].text.size(), kMenuLineMax);
  EXPECT_EQ(lines[4].text, "last");
  EXPECT_EQ(join_menu_lines(lines), text);
}

// Of the five assets, off_old is switched off and noefi has no kernel, so the count is 3 and the
// entries are numbered 1 to 3; only the first entry gets a "menu default" line.
TEST(MenuLines, CreatedMenuHasHeaderAndNumberedEntries) {
  std::vector<MenuAsset> assets = {wia(AssetClass::WiaRis, "xp"), wia(AssetClass::WiaWds, "w10"),
                                   pxe("deb", "::NWA_PXE/deb/linux"), pxe("off_old"), pxe("noefi", "")};
  assets[2].pxe.ipappend = "2";
  int count = 0;
  const std::string bios = create_menu_text(Platform::Bios, assets, &count);
  EXPECT_EQ(count, 3);
  // 78 characters are a rule of 76 '#' plus CR LF, so the header opens with that rule line.
  EXPECT_EQ(bios.substr(0, 78), std::string(76, '#') + "\r\n");
  EXPECT_NE(bios.find("# Quilo v3.2.0 multi-OS PXE Boot/Install Menu definition (BIOS)\r\n"), std::string::npos);
  EXPECT_NE(bios.find("menu title         Quilo v3.2.0 multi-OS PXE Boot/Install Menu (BIOS)\r\n"), std::string::npos);
  // The LABEL text is class, head and a trailing backslash; WIA entries chain through pxechn.c32
  // with the boot path prefixed by "::".
  EXPECT_NE(bios.find("\r\nLABEL   WIA_RIS\\xp\\\r\n   menu label   ^  1) Windows xp, x86\r\n"
                      "   menu         default\r\n   kernel       pxechn.c32\r\n"
                      "   append       ::WIA_RIS\\xp\\_QUILO_\\boot\r\n"),
            std::string::npos);
  EXPECT_NE(bios.find("LABEL   WIA_WDS\\w10\\\r\n   menu label   ^  2) Windows w10, x86\r\n   kernel"),
            std::string::npos);
  EXPECT_NE(bios.find("\r\nLABEL   NWA_PXE\\deb\\\r\n   menu label   ^  3) Asset deb, x64\r\n"
                      "   kernel       ::NWA_PXE/deb/linux\r\n   append       console=ttyS0 m=deb\r\n"
                      "   ipappend     2\r\n"),
            std::string::npos);
  // The EFI menus never list WIA_RIS; a WIA_WDS first entry gets the tab default line.
  const std::string efi = create_menu_text(Platform::Efi64, {wia(AssetClass::WiaRis, "xp"),
                                                             wia(AssetClass::WiaWds, "w10")}, &count);
  // With WIA_RIS dropped, w10 becomes entry 1 and the first entry, so it is the one given the
  // tab-separated default line.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(efi.find("WIA_RIS"), std::string::npos);
  EXPECT_NE(efi.find("^  1) Windows w10, x86\r\n   menu\t\tdefault\r\n"), std::string::npos);
}

TEST(MenuLines, EditNumbersNewEntriesAfterTheUsersAndKeepsUserLines) {
  const std::string menu = menu_header(Platform::Bios) + kUserEntry;
  int r = 0;
  // New entries are appended after the existing lines and numbering runs in file order, so the
  // user's label takes 1 and the assets take 2 and 3.
  const std::string out = edited(menu, {pxe("a"), pxe("b")}, &r);
  EXPECT_EQ(r, kEditOk);
  // The user's lines stand byte for byte, its label numbered first.
  EXPECT_NE(out.find("\r\n# my own entry\r\nLABEL local\r\n\tMENU LABEL ^  1) Boot from disk   \r\n  localboot 0\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("LABEL   NWA_PXE\\a\\\r\n   menu label   ^  2) Asset a, x64\r\n"), std::string::npos);
  EXPECT_NE(out.find("LABEL   NWA_PXE\\b\\\r\n   menu label   ^  3) Asset b, x64\r\n"), std::string::npos);
  EXPECT_EQ(out.find("99)"), std::string::npos);
  // Editing again with the same repository changes nothing.
  EXPECT_EQ(edited(out, {pxe("a"), pxe("b")}), out);
}

// Numbering is per level: top-level labels run 1, 2, 3 across the submenus, each submenu restarts
// at 1, and each MENU BEGIN is rewritten to a lettered, upper-cased title; numbers such as 99 and
// 7 are replaced, and a label with no caret gets "^  N) " after its keyword's whitespace, which is
// kept as written.
TEST(MenuLines, NumberingCases) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"numbers per submenu level",
       "LABEL a\r\nMENU LABEL ^ 99) A\r\nLABEL b\r\nMENU LABEL ^  7) B\r\n"
       "MENU BEGIN tools\r\nLABEL c\r\nMENU LABEL ^ 5) C\r\nMENU END\r\n"
       "MENU BEGIN more\r\nLABEL d\r\nMENU LABEL D\r\nMENU END\r\nLABEL e\r\nMENU LABEL E\r\n",
       "LABEL a\r\nMENU LABEL ^  1) A\r\nLABEL b\r\nMENU LABEL ^  2) B\r\n"
       "MENU BEGIN ^  A) TOOLS\r\nLABEL c\r\nMENU LABEL ^  1) C\r\nMENU END\r\n"
       "MENU BEGIN ^  B) MORE\r\nLABEL d\r\nMENU LABEL ^  1) D\r\nMENU END\r\nLABEL e\r\nMENU LABEL ^  3) E\r\n"},
      {"caret without number kept and not counted",
       "LABEL a\r\nMENU LABEL ^Shell\r\nLABEL b\r\nMENU LABEL ^ 4) B\r\n",
       "LABEL a\r\nMENU LABEL ^Shell\r\nLABEL b\r\nMENU LABEL ^  1) B\r\n"},
      {"caret missing gets a number and one space",
       "LABEL a\r\n  menu label\tA\r\nLABEL b\r\nMENU LABEL  ^ 12)B\r\n",
       "LABEL a\r\n  menu label\t^  1) A\r\nLABEL b\r\nMENU LABEL  ^  2) B\r\n"},
      {"a label outside an entry is left alone",
       "MENU LABEL loose\r\nMENU BEGIN ^  X) sub\r\nMENU LABEL inner\r\nMENU END\r\n",
       "MENU LABEL loose\r\nMENU BEGIN ^  A) SUB\r\nMENU LABEL inner\r\nMENU END\r\n"},
      {"LF-only lines are not labels",
       "LABEL a\nMENU LABEL A\n", "LABEL a\nMENU LABEL A\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuLines lines = split_menu_lines(c.in);
    // number_menu_lines returns false only when numbering cannot be completed; each case here must
    // succeed.
    ASSERT_TRUE(number_menu_lines(lines));
    EXPECT_EQ(join_menu_lines(lines), c.out);
  }
}

// Submenus are lettered A to Z per level, so 26 fit at one level; a 27th makes number_menu_lines
// return false and the editor report kEditFailed.
TEST(MenuLines, TwentySeventhSubmenuFailsTheNumbering) {
  std::string menu;
  for (int i = 0; i < 26; ++i) menu += "MENU BEGIN s\r\nMENU END\r\n";
  MenuLines lines = split_menu_lines(menu);
  EXPECT_TRUE(number_menu_lines(lines));
  EXPECT_NE(join_menu_lines(lines).find("^  Z) S"), std::string::npos);
  lines = split_menu_lines(menu + "MENU BEGIN s\r\nMENU END\r\n");
  EXPECT_FALSE(number_menu_lines(lines));
  // The editor reports it as a failure.
  int r = 0;
  edited(menu + "MENU BEGIN s\r\nMENU END\r\n", {}, &r);
  EXPECT_EQ(r, kEditFailed);
  // 26 at each of two levels are fine.
  std::string menu25;
  for (int i = 0; i < 25; ++i) menu25 += "MENU BEGIN s\r\nMENU END\r\n";
  // Top level holds outer plus 25 siblings, 26 in all, while the 26 inside outer are lettered on
  // their own level, so numbering succeeds.
  std::string nested = "MENU BEGIN outer\r\n" + menu + "MENU END\r\n" + menu25;
  lines = split_menu_lines(nested);
  EXPECT_TRUE(number_menu_lines(lines));
}

TEST(MenuLines, SwitchedOffHidesAndRenamingBackUnhides) {
  const std::string menu = menu_header(Platform::Bios);
  // The baseline: a numbered 1 and b numbered 2, compared byte for byte after b is renamed back.
  const std::string two = edited(menu, {pxe("a"), pxe("b")});
  // b switched off: hidden right after its LABEL line and no longer counted.
  const std::string off = edited(two, {pxe("a"), pxe("off_b")});
  EXPECT_NE(off.find("LABEL   NWA_PXE\\b\\\r\n   menu hide\r\n   menu label   ^  2) Asset b"), std::string::npos);
  // Switched off twice: still one hide line.
  const std::string again = edited(off, {pxe("a"), pxe("off_b")});
  EXPECT_EQ(again, off);
  // A switched-off entry does not take a number: a new asset after it gets 2.
  const std::string with_c = edited(off, {pxe("a"), pxe("off_b"), pxe("c")});
  EXPECT_NE(with_c.find("^  2) Asset c"), std::string::npos);
  // Renamed back: the hide line goes and the entry is numbered again.
  const std::string back = edited(off, {pxe("a"), pxe("b")});
  // Equality with two shows the hide line is removed exactly and the numbering restored, so
  // switching off and back is a clean round trip.
  EXPECT_EQ(back, two);
}

// Each case edits once with the earlier assets, then again with the later list, and expects only
// the stale entry to disappear while a's entry and the user's entry stay.
TEST(MenuLines, VanishedAndForeignEntriesAreRemoved) {
  struct Case {
    const char* name;
    Platform platform;
    std::vector<MenuAsset> before, after;
    const char* gone;
  } cases[] = {
      {"deleted head directory", Platform::Bios, {pxe("a"), pxe("b")}, {pxe("a")}, "NWA_PXE\\b\\"},
      {"WIA_RIS entry in an EFI menu", Platform::Efi64, {wia(AssetClass::WiaRis, "xp"), pxe("a")}, {pxe("a")},
       "WIA_RIS"},
      {"NWA_PXE asset without a kernel for this platform", Platform::Efi32, {pxe("a"), pxe("b")},
       {pxe("a"), pxe("b", "", true)}, "NWA_PXE\\b\\"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // before must hold the entry that is to vanish, or the later absence would prove nothing.
    const std::string before = edited(menu_header(c.platform) + kUserEntry, c.before);
    ASSERT_NE(before.find(c.gone), std::string::npos);
    const std::string after = edited(before, c.after);
    EXPECT_EQ(after.find(c.gone), std::string::npos);
    EXPECT_NE(after.find("LABEL   NWA_PXE\\a\\\r\n"), std::string::npos);
    // substr(2, 30) skips the leading CR LF and takes the comment and the start of LABEL local,
    // enough to show the user entry survived.
    EXPECT_NE(after.find(kUserEntry.substr(2, 30)), std::string::npos);
  }
  // An asset with no kernel for the platform never gets an entry.
  const std::string none = edited(menu_header(Platform::Efi32), {pxe("a", "")});
  EXPECT_EQ(none.find("LABEL   NWA_PXE"), std::string::npos);
}

// Only a fresh asset has its entry regenerated: label, kernel and append come from the asset, each
// existing line keeps its own indentation, missing lines such as append and ipappend are added,
// and unknown lines like the user note stay in place.
TEST(MenuLines, FreshAssetRefreshesItsEntryKeepingIndentation) {
  const std::string menu = menu_header(Platform::Bios) +
                           "\r\nLABEL NWA_PXE\\deb\\\r\n\tmenu label My Debian\r\n\t  KERNEL old\r\n"
                           "  # user note\r\n";
  MenuAsset a = pxe("deb", "::NWA_PXE/deb/new", false);
  // Not fresh: the user's edits stay; only the number is written.
  std::string kept = menu;
  // A zero-length replace inserts the number in front of the user's label text, which is all a
  // not-fresh edit changes.
  kept.replace(kept.find("My Debian"), 0, "^  1) ");
  EXPECT_EQ(edited(menu, {a}), kept);
  a.fresh = true;
  a.pxe.ipappend = "1";
  const std::string out = edited(menu, {a});
  EXPECT_NE(out.find("LABEL NWA_PXE\\deb\\\r\n\tmenu label   ^  1) Asset deb, x64\r\n"
                     "\t  kernel\t::NWA_PXE/deb/new\r\n   append\tconsole=ttyS0 m=deb\r\n"
                     "   ipappend     1\r\n  # user note\r\n"),
            std::string::npos)
      << out;
}

// update_old_title replaces a generated title from an older release, with or without "(Beta)", by
// the current text without a platform suffix; the current generated title and a user's own title
// are left alone, and the return value says whether the line changed.
TEST(MenuLines, OldTitleIsUpdatedAndTheCreatedOneKept) {
  struct Case {
    const char* line;
    bool replaced;
  } cases[] = {
      {"MENU TITLE Quilo v3.1.0 multi-OS PXE Boot/Install Menu\r\n", true},
      {"menu title  Quilo (Beta) v2.10.3 multi-OS PXE Boot/Install Menu\r\n", true},
      {"menu title         Quilo v3.2.0 multi-OS PXE Boot/Install Menu (BIOS)\r\n", false},
      {"menu title My own\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MenuLines lines = split_menu_lines(c.line);
    EXPECT_EQ(update_old_title(lines), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(lines[0].text, "menu title         Quilo v3.2.0 multi-OS PXE Boot/Install Menu\r\n");
    }
  }
}

TEST(MenuLines, LabelEscapingAndItsLimit) {
  std::string out;
  ASSERT_TRUE(escape_label("NWA_PXE\\a.b(c)+d-e\\", &out));
  EXPECT_EQ(out, "NWA\\_PXE\\\\a\\.b\\(c\\)\\+d\\-e\\\\");
  // A head directory whose escaped label passes 399 characters cannot be searched for.
  EXPECT_TRUE(escape_label(std::string(399, 'a'), &out));
  EXPECT_FALSE(escape_label(std::string(400, 'a'), &out));
  EXPECT_FALSE(escape_label(std::string(200, '_'), &out));
  int r = 0;
  edited(menu_header(Platform::Bios), {pxe(std::string(400, 'x'))}, &r);
  EXPECT_EQ(r, kEditInternal);
  // Characters that mean something in a pattern still find their own entry only.
  const std::string m = edited(menu_header(Platform::Bios), {pxe("a*b"), pxe("a|b")});
  EXPECT_EQ(edited(m, {pxe("a*b"), pxe("a|b")}), m);
  EXPECT_NE(m.find("NWA_PXE\\a*b\\"), std::string::npos);
}

}  // namespace
}  // namespace quilo::binl
