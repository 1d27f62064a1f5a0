// Build tool: packs the boot-manager archive. Arguments: the output file, then pairs of
// archive path and source file. Writes a 7z archive compressed with LZMA.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Needs the output path followed by complete pairs: with argc 2 an empty archive is packed,
  // while an odd number of trailing arguments is a usage error.
  if (argc < 2 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: bm_pack OUT.7z [ARCHIVE_PATH SOURCE]...\n");
    return 2;
  }
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_set_format_option(a, "7zip", "compression", "lzma1");
  if (archive_write_open_filename(a, argv[1]) != ARCHIVE_OK) {
    std::fprintf(stderr, "bm_pack: %s\n", archive_error_string(a));
    return 1;
  }
  int rc = 0;
  // Processing stops at the first unreadable source or failed entry, but the archive is still
  // closed and freed below, with rc 1.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "bm_pack: cannot read %s\n", argv[i + 1]);
      rc = 1;
      break;
    }
    // The whole source is read into memory, because the entry size set below must equal the number
    // of bytes written.
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, argv[i]);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, 0, 0);  // the same bytes on every build
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0)) {
      std::fprintf(stderr, "bm_pack: %s: %s\n", argv[i], archive_error_string(a));
      rc = 1;
    }
    archive_entry_free(e);
    if (rc) break;
  }
  // Closing finishes writing the archive, so a failure here also makes the run fail.
  if (archive_write_close(a) != ARCHIVE_OK) rc = 1;
  archive_write_free(a);
  return rc;
}
