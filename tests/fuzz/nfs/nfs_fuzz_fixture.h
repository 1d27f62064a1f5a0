// The programs the NFS fuzz targets drive: portmapper, MOUNT and NFS (versions 2, 3 and 4,
// writable, streams as the file system allows) over a small export made once per process in a
// temporary directory, with a file beside it that no call may reach.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "nfs/mount.h"
#include "nfs/nfs_program.h"
#include "nfs/portmap.h"
#include "platform/attribute_stream.h"
#include "platform/host.h"

namespace quilo::nfs::fuzz {

struct Fixture {
  std::string base, root;
  CPathTable table;
  std::shared_ptr<ExportFs> fs;
  std::unique_ptr<CRPCProg_Portmap> portmap;
  std::unique_ptr<CRPCProg_Mount> mount;
  std::unique_ptr<CRPCProg_NFS> nfs;
  ProgramTable programs;

  Fixture() {
    std::string pattern = temp_directory() + "/quilo-nfs-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    base = pattern;
    root = base + "/export";
    std::filesystem::create_directories(root + "/dir/sub");
    std::ofstream(root + "/a.txt") << "hello";
    std::ofstream(root + "/dir/b.bin") << std::string(5000, 'b');
    std::ofstream(base + "/outside.txt") << "outside";
    std::filesystem::create_symlink("../outside.txt", root + "/esc");
    fs = std::make_shared<ExportFs>(root);
    NfsOptions o;
    o.read_only = false;
    o.versions = 7;
    o.streams = attribute_streams_supported(root);
    portmap = std::make_unique<CRPCProg_Portmap>();
    portmap->Add({kProgNfs, 3, kIpProtoTcp, 2049});
    mount = std::make_unique<CRPCProg_Mount>(table);
    mount->AddExport(fs, "/");
    nfs = std::make_unique<CRPCProg_NFS>(table, fs, o);
    table.Lookup(root);  // handle index 0 is the root, as after a mount
    programs.add(portmap.get());
    programs.add(mount.get());
    programs.add(nfs.get());
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  static Fixture& instance() {
    static Fixture f;
    return f;
  }
  // Nothing a call did may have touched the file beside the export.
  void check_outside() const {
    std::ifstream in(base + "/outside.txt");
    std::string s;
    std::getline(in, s);
    if (s != "outside" || std::filesystem::exists(base + "/new") ||
        std::filesystem::exists(base + "/dir"))
      std::abort();
  }
};

}  // namespace quilo::nfs::fuzz
