/*
 * Rewrites the text-mode stylesheet inside a boot-manager PE image. edit_stylesheet makes the file
 * writable for its owner if needed, loads the image and finds the RT_HTML "BOOTMGR.XSL" resource.
 * It passes that resource's bytes to edit_stylesheet_xml, which parses them with pugixml, puts
 * centred_title's text into the title, rewrites the footer, rebuilds the menu body through
 * build_body and serialises the result as UTF-16LE. The edited bytes are stored back under en-US
 * and every "MUI" resource is removed. The image is then rewritten, and the original mode is
 * restored on every exit.
 */
#include "binl/bm_stylesheet.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <pugixml.hpp>
#include <sstream>

#include "binl/binl_files.h"
#include "platform/log_sink.h"
#include "formats/pe_resources.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Each of these paths must select exactly one node of the source stylesheet.
constexpr char kPathTitle[] =
    "/xsl:stylesheet/xsl:template[@match='osboot-list']/osxml:text-mode-ui/head/xsl:for-each[@select='@wds']/title";
constexpr char kPathFooter[] = "/xsl:stylesheet/xsl:template[@match='osboot-list']/osxml:text-mode-ui/head/footer";
constexpr char kPathUi[] = "/xsl:stylesheet/xsl:template[@match='osboot-list']/osxml:text-mode-ui";
constexpr char kStylesheetName[] = "BOOTMGR.XSL";
constexpr char kWebPageLine[] = "https://quilo.example.org/\r\n";

// The one node the path selects; an empty node when it selects none or several.
pugi::xml_node only_node(const pugi::xml_document& doc, const char* path, std::string* error) {
  pugi::xpath_node_set set;
  try {
    set = doc.select_nodes(path);
  } catch (const pugi::xpath_exception& e) {
    if (error) *error = e.what();
    return {};
  }
  // No match and several matches both fail, with the count in the message, so an unexpected layout
  // is never half-edited.
  if (set.size() != 1 || !set.first().node()) {
    if (error) *error = strprintf("%zu nodes at %s", set.size(), path);
    return {};
  }
  return set.first().node();
}

// 8-bit text (Latin-1) as UTF-8, for pugixml.
std::string latin1_to_utf8(std::string_view s) {
  // Latin-1 maps directly onto the first 256 code points, so each byte at or above 0x80 becomes
  // two bytes: 0xE9 gives 0xC3 0xA9.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Overwrites an existing attribute instead of adding a duplicate.
void set_attr(pugi::xml_node n, const char* name, const char* value) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(value);
}

// Appends a new child on each call, carrying one attribute.
pugi::xml_node child_with(pugi::xml_node parent, const char* name, const char* attr, const char* value) {
  pugi::xml_node n = parent.append_child(name);
  n.append_attribute(attr).set_value(value);
  return n;
}

// Builds the body from scratch: the stamped edit comment, a background colour that depends on the
// platform, and a padded form. Its select loops over osboot-entry to emit option elements with
// selected, value and carat attributes and the name as text. A prompt line comes last.
void build_body(pugi::xml_node body, Platform platform, const EditStamp& t) {
  const std::string comment = strprintf("[%02d/%02d/%d %02d:%02d:%02d.%03d] \r\nThis BOOTMGR.XSL resource has been edited by Quilo v3.2.0\r\n",
                                        t.month, t.day, t.year, t.hour, t.minute, t.second, t.millisecond) +
                              kWebPageLine;
  body.append_child(pugi::node_comment).set_value(comment.c_str());
  body.append_attribute("background-color").set_value(platform == Platform::Efi32 ? "RGXI" : "RXBI");
  body.append_attribute("foreground-color").set_value("RGBI");
  body.append_child("br");
  body.append_child("br");
  pugi::xml_node p = child_with(body, "p", "pad-left", "1");
  p.append_attribute("pad-right").set_value("6");
  pugi::xml_node select = p.append_child("form").append_child("select");
  for (const auto& [k, v] : {std::pair{"name", "osboot-selection"}, {"minsize", "15"}, {"right-justify", "true"},
                             {"show-arrows", "true"}, {"noindent", "false"}, {"active-color", "RGBIXGBI"}})
    select.append_attribute(k).set_value(v);
  pugi::xml_node each = child_with(select, "xsl:for-each", "select", "osboot-entry");
  pugi::xml_node option = child_with(each, "xsl:element", "name", "option");
  pugi::xml_node selected = child_with(child_with(option, "xsl:for-each", "select", "@default"), "xsl:attribute", "name", "selected");
  selected.append_child(pugi::node_pcdata).set_value("true");
  child_with(child_with(option, "xsl:attribute", "name", "value"), "xsl:value-of", "select", "@value");
  child_with(child_with(option, "xsl:attribute", "name", "carat"), "xsl:value-of", "select", "@carat");
  child_with(option, "xsl:value-of", "select", "@name");
  body.append_child("br");
  child_with(body, "p", "pad-left", "15").append_child(pugi::node_pcdata).set_value("Select an option and press ENTER to boot/install");
}

// Collects pugixml's output in memory so the bytes can be put back into the PE resource.
struct VectorWriter : pugi::xml_writer {
  std::vector<uint8_t> bytes;
  void write(const void* data, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
};

}  // namespace

EditStamp edit_stamp_now() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  // struct tm counts months from 0 and years from 1900; dividing microseconds by 1000 gives
  // milliseconds.
  return {tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(tv.tv_usec / 1000)};
}

std::string centred_title(std::string_view title) {
  // Longer titles are cut to 77 characters, so at least one space stays on each side.
  if (title.size() > 77) title = title.substr(0, 77);
  // Even lengths move one place right: a 10-character title starts at 34 + 1 = 35 and an
  // 11-character one at 34. A 77-character title starts at 1 and ends at index 77 of 79.
  const size_t start = (79 - title.size()) / 2 + (title.size() % 2 == 0 ? 1 : 0);
  std::string out(79, ' ');
  out.replace(start, title.size(), title);
  return out;
}

std::optional<std::vector<uint8_t>> edit_stylesheet_xml(std::span<const uint8_t> xsl, std::string_view menu_title,
                                                        Platform platform, const EditStamp& stamp, std::string* error) {
  pugi::xml_document doc;
  // encoding_auto detects the source encoding, so UTF-16 resources parse as well as 8-bit ones.
  const pugi::xml_parse_result parsed = doc.load_buffer(xsl.data(), xsl.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    if (error) *error = parsed.description();
    return std::nullopt;
  }
  // All three paths are checked before anything changes: the third lies above the other two.
  pugi::xml_node title = only_node(doc, kPathTitle, error);
  if (!title) return std::nullopt;
  pugi::xml_node footer = only_node(doc, kPathFooter, error);
  if (!footer) return std::nullopt;
  pugi::xml_node ui = only_node(doc, kPathUi, error);
  if (!ui) return std::nullopt;

  set_attr(title, "color", "RGBIRGBX");
  // Only the first xsl:text child is removed before the new one is appended.
  title.remove_child("xsl:text");
  title.append_child("xsl:text").append_child(pugi::node_pcdata).set_value(latin1_to_utf8(centred_title(menu_title)).c_str());

  set_attr(footer, "color", "RGBIRGBX");
  footer.remove_child("xsl:text");
  footer.append_child("xsl:text").append_child(pugi::node_pcdata).set_value("ESC=UEFI Settings          Quilo IP:");
  child_with(footer, "xsl:value-of", "select", "@wds");
  // A platform tag follows the @wds value.
  footer.append_child(pugi::node_pcdata).set_value(platform == Platform::Efi32 ? "         Quilo EFI32" : "         Quilo EFI64");

  // The old body is dropped, and the new one is appended at the end of the text-mode-ui node.
  ui.remove_child("body");
  build_body(ui.append_child("body"), platform, stamp);

  // The declaration names the encoding written (default parsing drops the source's).
  pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("UTF-16");
  VectorWriter out;
  // Indents with tabs; format_write_bom puts the byte-order mark in front of the UTF-16LE text.
  doc.save(out, "\t", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf16_le);
  return std::move(out.bytes);
}

int edit_stylesheet(const std::string& path, std::string_view menu_title, Platform platform) {
  struct stat st;
  // A missing or non-regular file is not an error: 0 comes back and nothing is logged.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Every later failure logs the path through the given format and yields -1.
  auto failed = [&](const char* fmt) {
    process_log().printf(kLogNotable, fmt, path.c_str());
    return -1;
  };
  const bool read_only = !(st.st_mode & S_IWUSR);
  // The owner write bit is added only when it is missing; a chmod failure returns before Restore
  // exists, so nothing is restored in that case.
  if (read_only && ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return failed("BINL Err: Editing resource; %s");
  // The mode the file had, read-only bit included, comes back however the edit ends.
  struct Restore {
    const std::string& path;
    mode_t mode;
    ~Restore() { ::chmod(path.c_str(), mode); }
  } restore{path, static_cast<mode_t>(st.st_mode & 07777)};

  std::string why;
  auto image = pe::Image::load(path, &why);
  const pe::ResId html = pe::ResId::number(pe::kRtHtml), name = pe::ResId::text(kStylesheetName);
  const pe::Resource* xsl = nullptr;
  if (image) {
    // The en-US language entry is preferred, with any language as the fallback.
    xsl = image->find(html, name, pe::kLangEnUs);
    if (!xsl) xsl = image->find(html, name);
  }
  // A file that does not load as an image, a missing resource and an empty resource all end here.
  if (!xsl || xsl->data.empty()) return failed("BINL Err: Editing resource at %s");

  auto edited = edit_stylesheet_xml(xsl->data, menu_title, platform, edit_stamp_now(), &why);
  if (!edited) return failed("BINL Err: Editing resource; %s");
  const pe::ResId mui = pe::ResId::text("MUI"), one = pe::ResId::number(1);
  // Every language of it: a copy keeping one would still count as pristine and be edited again.
  while (const pe::Resource* r = image->find(mui, one)) image->remove(mui, one, r->language);
  // The edited stylesheet is stored under en-US, even when it was found under another language.
  image->set(html, name, pe::kLangEnUs, std::move(*edited));
  auto bytes = image->write(&why);
  // The file is rewritten only after the whole image has been serialised.
  if (!bytes || !write_file(path, bytes->data(), bytes->size())) return failed("BINL Err: Editing resource; %s");
  return 0;
}

}  // namespace quilo::binl
