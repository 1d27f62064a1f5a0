// WIM fixtures for tests: small trees captured with wimlib-imagex, XML properties and the boot
// index set with its info command. No file of any Windows product is used.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace quilo::test {

// Runs a program with arguments (no shell); true when it exits with 0.
inline bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct WimImageSpec {
  std::string tree;  // directory captured
  std::string name;  // NAME ("" leaves the captured name "Image")
  int arch = -1;     // WINDOWS/ARCH, -1: not set
  int major = -1, minor = -1;
};

// A Windows-PE-like tree: boot programs under Windows/Boot (stand-ins with the given marker).
inline void make_pe_tree(const std::string& dir, const std::string& marker, bool efi = true) {
  write_text(dir + "/Windows/System32/winpeshl.exe", "shell " + marker);
  write_text(dir + "/Windows/Boot/PXE/pxeboot.n12", "pxeboot " + marker);
  write_text(dir + "/Windows/Boot/PXE/bootmgr.exe", "bootmgr " + marker);
  if (efi) write_text(dir + "/Windows/Boot/EFI/bootmgfw.efi", "bootmgfw " + marker);
}

// Captures the images into wim (the first with capture, the rest appended) and sets their
// properties and the boot index (0: none).
inline bool make_wim(const std::string& wim, const std::vector<WimImageSpec>& images, int boot_index) {
  std::filesystem::create_directories(std::filesystem::path(wim).parent_path());
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& im = images[i];
    const std::string label = "Image" + std::to_string(i + 1);
    if (!run_program({"wimlib-imagex", i == 0 ? "capture" : "append", im.tree, wim, label, "--no-acls"}))
      return false;
    std::vector<std::string> info = {"wimlib-imagex", "info", wim, std::to_string(i + 1)};
    auto prop = [&](const std::string& k, const std::string& v) {
      info.push_back("--image-property");
      info.push_back(k + "=" + v);
    };
    if (!im.name.empty()) prop("NAME", im.name);
    if (im.arch >= 0) prop("WINDOWS/ARCH", std::to_string(im.arch));
    if (im.major >= 0) prop("WINDOWS/VERSION/MAJOR", std::to_string(im.major));
    if (im.minor >= 0) prop("WINDOWS/VERSION/MINOR", std::to_string(im.minor));
    if (info.size() > 4 && !run_program(info)) return false;
  }
  if (boot_index > 0 && !run_program({"wimlib-imagex", "info", wim, std::to_string(boot_index), "--boot"}))
    return false;
  return true;
}

}  // namespace quilo::test
