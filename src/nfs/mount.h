// The MOUNT program (100005, versions 1 to 3): the export list, the mount list, and the root
// handle a client gets when it mounts the export.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nfs/nfs_fs.h"
#include "nfs/path_table.h"
#include "nfs/rpc.h"

namespace quilo::nfs {

inline constexpr size_t kMaxMounts = 100;

class CRPCProg_Mount : public CRPCProg {
 public:
  enum Procedure : uint32_t {
    kNull = 0, kMnt = 1, kDump = 2, kUmnt = 3, kUmntAll = 4, kExport = 5, kExportAll = 6,
    kPathconf = 7,
  };
  explicit CRPCProg_Mount(CPathTable& table);
  // The one export: the directory fs under the name clients mount.
  void AddExport(std::shared_ptr<ExportFs> fs, std::string name);
  int Process(I_Stream& in, O_Stream& out, const CallData& call) override;

  // {client, path} of every active mount.
  std::vector<std::pair<std::string, std::string>> Mounts() const;

 private:
  struct Export {
    std::shared_ptr<ExportFs> fs;
    std::string name;
  };
  void Mount(O_Stream& out, const CallData& call, std::string_view path);

  CPathTable& table_;
  std::vector<Export> exports_;
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> mounts_;
  std::array<std::string, kMaxMounts> slots_;  // the client of each active mount, "" when free
};

}  // namespace quilo::nfs
