/*
 * Answers MOUNT calls. Process dispatches on the procedure number, and Mount maps a requested path
 * to an export or a directory below it, checks it, gets a handle index from the path table and
 * writes the handle. The mount list and the per-client slots are shared between calls under lock_,
 * while the exports added by AddExport are read without it.
 */
#include "nfs/mount.h"

#include "platform/log_sink.h"

namespace quilo::nfs {

namespace {
constexpr size_t kMaxDirPath = 1024;  // MNTPATHLEN
constexpr uint32_t kMntOk = 0;
constexpr uint32_t kMntNoEnt = 2;
constexpr uint32_t kMntServerFault = 10006;
}  // namespace

// Versions 1 to 3 are marked served, and Process answers any other version with a program mismatch
// naming that range.
CRPCProg_Mount::CRPCProg_Mount(CPathTable& table) : CRPCProg(kProgMount), table_(table) {
  set_served(1, true);
  set_served(2, true);
  set_served(3, true);
}

void CRPCProg_Mount::AddExport(std::shared_ptr<ExportFs> fs, std::string name) {
  // Refusing an empty name keeps the later check of the name's last character in Mount valid.
  if (!fs || name.empty()) return;
  exports_.push_back({std::move(fs), std::move(name)});
}

std::vector<std::pair<std::string, std::string>> CRPCProg_Mount::Mounts() const {
  std::lock_guard<std::mutex> g(lock_);
  // A copy is taken under the lock, so the caller can walk it without holding the lock.
  return mounts_;
}

void CRPCProg_Mount::Mount(O_Stream& out, const CallData& call, std::string_view path) {
  // An empty path is the top ("/"); a trailing '/' is not part of the name.
  if (path.empty()) path = "/";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The export itself, or a directory below it ("/export/sub"; with the export name "/",
  // any "/sub").
  const Export* found = nullptr;
  std::string rel;
  // An exact match ends the search. A prefix match is recorded but the search goes on, so a later
  // export that also matches replaces it. For example, export "/a" with path "/a/b/c" gives rel
  // "b/c".
  for (const auto& e : exports_) {
    if (e.name == path) {
      found = &e;
      rel.clear();
      break;
    }
    const std::string prefix = e.name.back() == '/' ? e.name : e.name + "/";
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
      found = &e;
      rel = std::string(path.substr(prefix.size()));
    }
  }
  if (found && !rel.empty()) {
    // Each component a plain name; the directory must exist below the export.
    std::string clean;
    size_t pos = 0;
    // Splits rel on '/' and skips the empty parts left by "//". For example, "b//c" gives clean
    // "b/c". check_name rejects "." and ".." along with invalid names.
    while (found && pos <= rel.size()) {
      size_t slash = rel.find('/', pos);
      if (slash == std::string::npos) slash = rel.size();
      const std::string_view part(rel.data() + pos, slash - pos);
      if (!part.empty()) {
        if (check_name(part) != NameCheck::kOk) found = nullptr;
        else clean = child_path(clean, part);
      }
      pos = slash + 1;
    }
    struct stat st{};
    // The export resolves the path below its root, and the result must be a directory.
    if (found && (found->fs->Stat(clean, &st) != 0 || !S_ISDIR(st.st_mode))) found = nullptr;
    // The handle is made for the normalized path, not the path as sent.
    rel = clean;
  }
  if (!found) {
    out.u32(kMntNoEnt);
    return;
  }
  // An empty rel maps to the export root itself.
  const auto index = table_.Lookup(found->fs->Full(rel));
  if (!index) {
    // With no index, version 3 answers kMntServerFault and versions 1 and 2 answer kMntNoEnt.
    out.u32(call.version == 3 ? kMntServerFault : kMntNoEnt);
    return;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // One slot per client address: clients that never unmount (most do not) would otherwise
    // use up the slots and lock every later client out.
    std::string* slot = nullptr;
    // The client's own slot is used first; the second loop takes the first free slot only when the
    // client has none. When all kMaxMounts slots are held by other clients, the answer is
    // kMntNoEnt.
    for (auto& s : slots_)
      if (s == call.client) slot = &s;
    for (auto& s : slots_)
      if (!slot && s.empty()) slot = &s;
    if (!slot) {
      out.u32(kMntNoEnt);
      return;
    }
    *slot = call.client;
    std::pair<std::string, std::string> entry(call.client, std::string(path));
    bool listed = false;
    // Each (client, path) pair is listed once, however often it is mounted.
    for (const auto& m : mounts_) listed = listed || m == entry;
    if (!listed) mounts_.push_back(std::move(entry));
  }
  const Handle h = make_handle(*index);
  out.u32(kMntOk);
  // Version 3 sends the handle as variable-length opaque data followed by a zero flavor count.
  // Earlier versions send only its first kHandleSizeV2 bytes as fixed data.
  if (call.version == 3) {
    out.opaque(h);
    out.u32(0);  // no authentication flavors
  } else {
    out.fixed(std::span<const uint8_t>(h.data(), kHandleSizeV2));
  }
  process_log().printf(kLogMinor, "NFS Inf: %s mounted %.*s", call.client.c_str(),
                       int(path.size()), path.data());
}

int CRPCProg_Mount::Process(I_Stream& in, O_Stream& out, const CallData& call) {
  if (!serves(call.version)) return ProgramMismatch(out, call, 1, 3);
  switch (call.procedure) {
    case kNull:
      return kProcessOk;
    case kMnt:
      Mount(out, call, in.string(kMaxDirPath));
      return kProcessOk;
    case kDump: {
      std::lock_guard<std::mutex> g(lock_);
      // The list is written as a linked list: true before each entry and false at the end.
      for (const auto& [client, path] : mounts_) {
        out.boolean(true);
        out.string(client);
        out.string(path);
      }
      out.boolean(false);
      return kProcessOk;
    }
    case kUmnt: {
      const std::string path(in.string(kMaxDirPath));
      std::lock_guard<std::mutex> g(lock_);
      // Frees the caller's slot, then drops the first mount entry whose path matches.
      for (auto& s : slots_)
        if (s == call.client) {
          s.clear();
          break;
        }
      for (auto it = mounts_.begin(); it != mounts_.end(); ++it)
        if (it->second == path) {
          mounts_.erase(it);
          break;
        }
      return kProcessOk;
    }
    case kUmntAll: {
      std::lock_guard<std::mutex> g(lock_);
      mounts_.clear();
      for (auto& s : slots_) s.clear();
      return kProcessOk;
    }
    case kExport:
    case kExportAll:
      // Each export is followed by false, which marks an empty group list.
      for (const auto& e : exports_) {
        out.boolean(true);
        out.string(e.name);
        out.boolean(false);  // no groups
      }
      out.boolean(false);
      return kProcessOk;
    case kPathconf:
      // The argument is read off the call, and no result body follows.
      in.string(kMaxDirPath);
      return kProcessOk;
    default:
      return kProcessUnavailable;
  }
}

}  // namespace quilo::nfs
