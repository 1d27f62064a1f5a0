#include "formats/hive_file.h"

#include <fcntl.h>
#include <hivex.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/bytes.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

constexpr size_t kBaseBlock = 4096;
constexpr size_t kBinSize = 4096;
constexpr uint32_t kRootCell = 32;   // relative to the first bin
constexpr uint32_t kSecurityCell = 128;
constexpr int32_t kRootCellSize = 96;
constexpr int32_t kSecurityCellSize = 144;
constexpr uint32_t kFreeCell = 272;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kDescriptorSize = 116;
// The cells fill the bin exactly, each 8-byte aligned.
static_assert(kRootCell + kRootCellSize == kSecurityCell);
static_assert(kSecurityCell + kSecurityCellSize == kFreeCell);
static_assert(24 + kDescriptorSize <= kSecurityCellSize && kSecurityCellSize - (24 + kDescriptorSize) < 8);
static_assert(80 + kHiveRootNameMax <= kRootCellSize);
static_assert(kBaseBlock + kBinSize == kEmptyHiveSize);

// Fixed identity of every hive we create. The transaction manager id differs from the
// resource manager id in its lowest byte (the first of the binary form).
constexpr uint8_t kResourceManagerId[16] = {0xF2, 0xB7, 0xF4, 0xA4, 0x6E, 0x2A, 0x2B, 0x4E,
                                            0x9C, 0x5D, 0x3F, 0x1E, 0x8D, 0x6A, 0x7B, 0x01};
constexpr uint8_t kTransactionManagerId[16] = {0xF3, 0xB7, 0xF4, 0xA4, 0x6E, 0x2A, 0x2B, 0x4E,
                                               0x9C, 0x5D, 0x3F, 0x1E, 0x8D, 0x6A, 0x7B, 0x01};
constexpr char kHiveFileName[] = "C:\\Quilo\\boot\\bcd";
// The domain part of the group SID S-1-5-21-x-y-z-513.
constexpr uint32_t kDomain[3] = {1364543820u, 1112493903u, 1413693779u};

constexpr uint32_t kAccessAll = 0x000F003F;  // KEY_ALL_ACCESS
constexpr uint8_t kContainerInherit = 0x02;  // keys added later carry the same rights

// A SID: revision 1, sub-authority count, authority 5 (NT) big-endian, sub-authorities.
void put_sid(ByteWriter& w, std::initializer_list<uint32_t> subs) {
  w.u8(1);
  w.u8(static_cast<uint8_t>(subs.size()));
  w.zeros(5);
  w.u8(5);
  for (uint32_t s : subs) w.u32le(s);
}

void put_allow_ace(ByteWriter& w, std::initializer_list<uint32_t> subs) {
  w.u8(0);  // ACCESS_ALLOWED
  w.u8(kContainerInherit);
  w.u16le(static_cast<uint16_t>(8 + 8 + 4 * subs.size()));
  w.u32le(kAccessAll);
  put_sid(w, subs);
}

// The self-relative descriptor (116 bytes): header, DACL, owner, group.
void put_security_descriptor(ByteWriter& w) {
  constexpr uint32_t kDacl = 20, kOwner = 72, kGroup = 88;
  w.u8(1);            // revision
  w.u8(0);
  w.u16le(0x8804);    // self-relative, SACL auto-inherited, DACL present
  w.u32le(kOwner);
  w.u32le(kGroup);
  w.u32le(0);         // no SACL
  w.u32le(kDacl);
  w.u8(2);            // ACL revision
  w.u8(0);
  w.u16le(52);        // ACL size: header and two entries
  w.u16le(2);
  w.u16le(0);
  put_allow_ace(w, {32, 544});  // BUILTIN\Administrators
  put_allow_ace(w, {18});       // SYSTEM
  put_sid(w, {32, 544});
  put_sid(w, {21, kDomain[0], kDomain[1], kDomain[2], 513});
}

}  // namespace

uint64_t filetime_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u +
         116444736000000000ull;
}

uint32_t hive_header_checksum(std::span<const uint8_t> header) {
  if (header.size() < 508) return 0;
  ByteReader r(header.first(508));
  uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum ^= r.u32le();
  return sum;
}

std::vector<uint8_t> empty_hive_bytes(uint64_t filetime, std::string_view root_name) {
  if (root_name.empty() || root_name.size() > kHiveRootNameMax) return {};
  std::vector<uint8_t> hive(kEmptyHiveSize, 0);
  ByteWriter w(hive);

  // Base block.
  w.bytes("regf", 4);
  w.u32le(2);  // primary sequence
  w.u32le(2);  // secondary sequence
  w.u64le(filetime);
  w.u32le(1);  // major version
  w.u32le(3);  // minor version
  w.u32le(0);  // primary file
  w.u32le(1);  // direct memory load format
  w.u32le(kRootCell);
  w.u32le(kBinSize);
  w.u32le(1);  // clustering factor
  for (const char* c = kHiveFileName; *c; ++c) w.u16le(static_cast<uint8_t>(*c));
  w.seek(112);
  w.bytes(kResourceManagerId, 16);
  w.bytes(kResourceManagerId, 16);  // log id
  w.u32le(0);                       // flags
  w.bytes(kTransactionManagerId, 16);
  w.bytes("rmtm", 4);
  w.seek(508);
  w.u32le(hive_header_checksum(hive));

  // The bin.
  w.seek(kBaseBlock);
  w.bytes("hbin", 4);
  w.u32le(0);
  w.u32le(kBinSize);
  w.seek(kBaseBlock + 20);
  w.u64le(filetime);

  // Root key cell.
  w.seek(kBaseBlock + kRootCell);
  w.u32le(static_cast<uint32_t>(-kRootCellSize));
  w.bytes("nk", 2);
  w.u16le(0x002C);  // hive entry, not deletable, 8-bit name
  w.u64le(filetime);
  w.u32le(0);       // access bits
  w.u32le(1960);    // parent
  w.u32le(0);       // subkeys
  w.u32le(0);       // volatile subkeys
  w.u32le(kNone);
  w.u32le(kNone);
  w.u32le(0);       // values
  w.u32le(kNone);
  w.u32le(kSecurityCell);
  w.u32le(kNone);   // class
  w.u32le(22);      // longest subkey name
  w.u32le(0);       // longest subkey class
  w.u32le(0);       // longest value name
  w.u32le(0);       // largest value data
  w.u32le(0);       // work var
  w.u16le(static_cast<uint16_t>(root_name.size()));
  w.u16le(0);       // class length
  w.bytes(root_name.data(), root_name.size());

  // Security cell, the only one: its list links point at itself.
  w.seek(kBaseBlock + kSecurityCell);
  w.u32le(static_cast<uint32_t>(-kSecurityCellSize));
  w.bytes("sk", 2);
  w.u16le(0);
  w.u32le(kSecurityCell);
  w.u32le(kSecurityCell);
  w.u32le(1);    // reference count
  w.u32le(kDescriptorSize);
  put_security_descriptor(w);

  // The rest of the bin is one free cell.
  w.seek(kBaseBlock + kFreeCell);
  w.u32le(static_cast<uint32_t>(kBinSize - kFreeCell));
  return w.ok() ? hive : std::vector<uint8_t>{};
}

bool write_empty_hive(const std::string& path, std::string_view root_name, uint64_t filetime) {
  const std::vector<uint8_t> bytes = empty_hive_bytes(filetime, root_name);
  if (bytes.empty() || path.empty()) return false;
  const size_t slash = path.rfind('/');
  std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".hive-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  bool ok = ::fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), bytes.data(), bytes.size()) &&
            ::fsync(fd.get()) == 0;
  ok = ::close(fd.release()) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  const int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

HiveWriter::~HiveWriter() { close(); }

HiveWriter::HiveWriter(HiveWriter&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}

HiveWriter& HiveWriter::operator=(HiveWriter&& other) noexcept {
  if (this != &other) {
    close();
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

bool HiveWriter::open(const std::string& path) {
  close();
  h_ = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  return h_ != nullptr;
}

size_t HiveWriter::root() const { return h_ ? hivex_root(h_) : 0; }

size_t HiveWriter::add_child(size_t parent, const std::string& name) {
  if (!h_ || parent == 0) return 0;
  return hivex_node_add_child(h_, parent, name.c_str());
}

bool HiveWriter::set_value(size_t node, const std::string& name, uint32_t type,
                           std::span<const uint8_t> data) {
  if (!h_ || node == 0) return false;
  std::string key = name;
  std::vector<char> bytes(data.begin(), data.end());
  hive_set_value v{key.data(), static_cast<hive_type>(type), bytes.size(), bytes.data()};
  return hivex_node_set_value(h_, node, &v, 0) == 0;
}

bool HiveWriter::commit(const std::string& path) {
  if (!h_) return false;
  return hivex_commit(h_, path.empty() ? nullptr : path.c_str(), 0) == 0;
}

bool HiveWriter::close() {
  if (!h_) return true;
  const int r = hivex_close(std::exchange(h_, nullptr));
  return r == 0;
}

}  // namespace quilo
