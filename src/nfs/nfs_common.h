// What the NFS versions share inside the program: limits read off the wire, the change mark.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nfs/nfs_fs.h"
#include "nfs/xdr.h"

namespace quilo::nfs {

inline constexpr size_t kMaxNameArg = 1024;  // longest name read off the wire (longer: garbage)
inline constexpr size_t kMaxLinkTarget = 1024;
inline constexpr uint64_t kFsid = 4;

// Modes of CREATE (createhow3); version 2 creates unchecked.
inline constexpr int kCreateUnchecked = 0;
inline constexpr int kCreateGuarded = 1;
inline constexpr int kCreateExclusive = 2;

// Marks a procedure that changes the export: the count goes up when it begins and when it ends.
class ChangeMark {
 public:
  ChangeMark(std::atomic<uint64_t>& count, bool on) : count_(on ? &count : nullptr) {
    if (count_) count_->fetch_add(1);
  }
  ~ChangeMark() {
    if (count_) count_->fetch_add(1);
  }
  ChangeMark(const ChangeMark&) = delete;
  ChangeMark& operator=(const ChangeMark&) = delete;

 private:
  std::atomic<uint64_t>* count_;
};

// Version 3 attributes (fattr3).
void write_fattr3(O_Stream& out, const NfsAttr& a);

// Pads the n bytes of data just written to a multiple of 4.
inline void pad_data(O_Stream& out, size_t n) {
  static const uint8_t zeros[4] = {};
  out.fixed(std::span<const uint8_t>(zeros, xdr_pad(n)));
}

}  // namespace quilo::nfs
