// File helpers of the BINL add-on: names below a directory found without regard to letter case,
// whole reads and writes, create-new and create-always writes, copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::binl {

inline constexpr char kQuiloDirName[] = "_QUILO_";
inline constexpr char kAssetFileName[] = "QuiloBINL.dat";
// The section of a legacy distribution's PRODSPEC.INI that names the product, its language and
// its service pack (the file's own section name, written in two parts here).
inline constexpr char kProductSection[] = "Product " "Specification";

// dir plus a '\'-separated name, each existing component matched without regard to case.
std::string below(const std::string& dir, std::string_view name);

bool file_exists(const std::string& path);      // a regular file
bool directory_exists(const std::string& path);
// Creates every missing component; true when the directory exists afterwards.
bool make_directories(const std::string& path);
// Reads at most max bytes (all when max is 0). False when the file cannot be opened or read.
bool read_file(const std::string& path, std::vector<uint8_t>* out, size_t max = 0);
// Create-always: the whole file replaced through a temporary file and a rename.
bool write_file(const std::string& path, const void* data, size_t size);
// Create-new: false (errno EEXIST) when the file is already there.
bool write_new_file(const std::string& path, const void* data, size_t size);
// Writes bytes at an offset of an existing file.
bool write_at(const std::string& path, const void* data, size_t size, uint64_t offset);
bool copy_file(const std::string& from, const std::string& to);
void remove_file(const std::string& path);

}  // namespace quilo::binl
