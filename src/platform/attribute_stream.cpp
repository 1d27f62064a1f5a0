/*
 * Stores the attribute stream as a two-byte little-endian extended attribute. The l-forms of the
 * xattr calls act on a symbolic link itself, not on its target. Permission updates read, merge and
 * rewrite the value, and the support probe reuses the same two calls.
 */
#include "platform/attribute_stream.h"

#include <sys/xattr.h>

#include <cerrno>

namespace quilo {

std::optional<uint16_t> read_attribute_stream(const std::string& path) {
  uint8_t b[2];
  const ssize_t n = ::lgetxattr(path.c_str(), kAttributeStreamName, b, sizeof b);
  // Any other length, including a missing attribute (n of -1), counts as absent.
  if (n != 2) return std::nullopt;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

bool write_attribute_stream(const std::string& path, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return ::lsetxattr(path.c_str(), kAttributeStreamName, b, sizeof b, 0) == 0;
}

bool set_attribute_permissions(const std::string& path, uint16_t permissions) {
  // Only bit 15 survives. For example, a stored 0x8000 with permissions 0x01ED gives 0x81ED.
  const uint16_t keep = read_attribute_stream(path).value_or(0) & kAttributeSymlink;
  return write_attribute_stream(path, static_cast<uint16_t>(keep | (permissions & kAttributePermissionMask)));
}

bool attribute_streams_supported(const std::string& directory) {
  if (read_attribute_stream(directory)) return true;
  // The probe writes 0 and then removes it, so the directory ends as it was.
  if (!write_attribute_stream(directory, 0)) return false;
  ::lremovexattr(directory.c_str(), kAttributeStreamName);
  return true;
}

}  // namespace quilo
