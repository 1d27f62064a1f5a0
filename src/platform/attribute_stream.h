// The attribute stream: a 16-bit little-endian value kept beside a file or directory in the
// extended attribute "user.Quilo.pfa" (the alternate data stream ":Quilo.pfa" elsewhere). Bits
// 0 to 11 are the POSIX permission bits (rwx for owner, group and other, sticky, set-group-id,
// set-user-id); bit 15 marks a symbolic link whose target is the file's content. The FTP and
// NFS servers share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quilo {

inline constexpr char kAttributeStreamName[] = "user.Quilo.pfa";
inline constexpr uint16_t kAttributePermissionMask = 0x0FFF;
inline constexpr uint16_t kAttributeSymlink = 0x8000;

// The stored value, or none when the path has no stream (or it cannot be read).
std::optional<uint16_t> read_attribute_stream(const std::string& path);
// Writes the whole value (creates the stream). False with errno set on failure.
bool write_attribute_stream(const std::string& path, uint16_t value);
// Replaces bits 0 to 11 and keeps bit 15 of an existing value; creates a missing stream with
// the permission bits alone.
bool set_attribute_permissions(const std::string& path, uint16_t permissions);
// Whether the file system under directory keeps streams: reads the directory's stream, or
// creates one and removes it again when it did not exist.
bool attribute_streams_supported(const std::string& directory);

}  // namespace quilo
