#include "core/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/log_channel.h"
#include "records/setting_descriptors.h"
#include "core/start_threads.h"
#include "core/thread_queue.h"
#include "platform/unique_fd.h"
#include "platform/profile.h"

namespace quilo {

const char kSettingsReadOnlyText[] =
    "Quilo couldn't save Quilo.ini\nThis usually happens when running Quilo from read-only media "
    "or without the right credentials.\nPlease re-start the application.\n";


namespace {

std::mutex g_path_lock;
std::string g_settings_path;

// The last settings file read, kept while the file is unchanged: the DHCP server reads many
// lease keys one by one at start-up.
struct CachedProfile {
  std::string path;
  struct timespec mtime {};
  off_t size = -1;
  ino_t inode = 0;
  ProfileFile doc;
};
std::mutex g_cache_lock;
CachedProfile g_cache;

std::optional<std::string> cached_read(const std::string& path, const std::string& section,
                                       const char* key) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::lock_guard guard(g_cache_lock);
  if (g_cache.path != path || g_cache.size != st.st_size || g_cache.inode != st.st_ino ||
      g_cache.mtime.tv_sec != st.st_mtim.tv_sec || g_cache.mtime.tv_nsec != st.st_mtim.tv_nsec) {
    ProfileFile doc;
    if (!doc.load(path)) return std::nullopt;
    g_cache.doc = std::move(doc);
    g_cache.path = path;
    g_cache.size = st.st_size;
    g_cache.inode = st.st_ino;
    g_cache.mtime = st.st_mtim;
  }
  return g_cache.doc.get(section, key);
}

void put_string(std::string& out, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  out += s;
}

bool get_string(const uint8_t*& p, const uint8_t* end, std::string* s) {
  if (end - p < 4) return false;
  uint32_t n;
  std::memcpy(&n, p, 4);
  p += 4;
  if (static_cast<size_t>(end - p) < n) return false;
  s->assign(reinterpret_cast<const char*>(p), n);
  p += n;
  return true;
}

// Decimal conversion as the settings file has always been read: leading blanks, an optional
// sign, leading digits; 0 when there are none.
int32_t to_int32(const std::string& text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

std::string section_of(const char* key_path) {
  const char* slash = std::strrchr(key_path, '\\');
  std::string s = slash ? slash + 1 : key_path;
  if (s.size() > 63) s.resize(63);
  return s;
}

void set_settings_file_path(const std::string& path) {
  std::lock_guard guard(g_path_lock);
  g_settings_path = path;
}

std::string settings_file_path() {
  std::lock_guard guard(g_path_lock);
  return g_settings_path;
}

int read_setting(const char* key_path, const char* value_name, void* dest, int size, int type,
                 const std::string& file) {
  auto value = cached_read(file, section_of(key_path), value_name);
  if (!value || value->empty()) return 0;
  std::string text = *value;
  if (text.size() > 2047) text.resize(2047);  // read through a 2048-character buffer
  if (type == kSettingInteger) {
    int32_t v = to_int32(text);
    std::memcpy(dest, &v, 4);
  } else {
    copy_field(static_cast<char*>(dest), static_cast<size_t>(size), text.c_str());
  }
  return static_cast<int>(text.size());
}

std::string encode_setting_write(const SettingWrite& w) {
  std::string out;
  put_string(out, w.section);
  put_string(out, w.key);
  put_string(out, w.file);
  put_string(out, w.value);
  return out;
}

bool decode_setting_write(const uint8_t* bytes, size_t len, SettingWrite* w) {
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + len;
  return get_string(p, end, &w->section) && get_string(p, end, &w->key) &&
         get_string(p, end, &w->file) && get_string(p, end, &w->value) && p == end;
}

namespace {

SettingWrite make_setting_write(const char* key_path, const char* value_name, const void* value,
                                int size, int type, const std::string& file) {
  SettingWrite w;
  w.section = section_of(key_path);
  w.key = value_name;
  w.file = file;
  if (type == kSettingInteger) {
    int32_t v;
    std::memcpy(&v, value, 4);
    w.value = std::to_string(v);
  } else {
    const char* s = static_cast<const char*>(value);
    w.value.assign(s, strnlen(s, static_cast<size_t>(size)));
  }
  return w;
}

}  // namespace

int queue_setting_write(const char* key_path, const char* value_name, const void* value, int size,
                        int type, const std::string& file) {
  std::string bytes = encode_setting_write(make_setting_write(key_path, value_name, value, size, type, file));
  if (queue_post(kRegistryQueue, bytes.data(), bytes.size(), 0)) signal_service(kSlotRegistry);
  return 1;
}

void load_all_settings(GlobalSettings& s, const std::string& file) {
  auto* base = reinterpret_cast<uint8_t*>(&s);
  for (const auto& d : kSettingDescriptors)
    read_setting(d.key_path, d.value_name, base + d.offset, d.size, d.type, file);
}

void save_all_settings() {
  GlobalSettings s = settings_snapshot();
  std::string file = settings_file_path();
  const auto* base = reinterpret_cast<const uint8_t*>(&s);
  for (const auto& d : kSettingDescriptors) {
    if (!written_back(d)) continue;
    queue_setting_write(d.key_path, d.value_name, base + d.offset, d.size, d.type, file);
  }
}

bool save_all_settings_now() {
  GlobalSettings s = settings_snapshot();
  const std::string file = settings_file_path();
  const auto* base = reinterpret_cast<const uint8_t*>(&s);
  std::vector<SettingWrite> batch;
  for (const auto& d : kSettingDescriptors) {
    if (!written_back(d)) continue;
    batch.push_back(make_setting_write(d.key_path, d.value_name, base + d.offset, d.size, d.type, file));
  }
  return write_settings_now(file, batch);
}

void restore_defaults() {
  // The product keeps no registry keys on this system: only the settings file is emptied.
  std::string file = settings_file_path();
  if (file.empty()) return;
  UniqueFd emptied(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
}

namespace {

// Held around each load-edit-save of a settings file.
std::mutex g_write_lock;

// Writes one batch of requests for one file. Returns false when the file cannot be written.
bool write_batch(const std::string& file, const std::vector<SettingWrite>& batch) {
  std::lock_guard guard(g_write_lock);
  // Prove first that the file can be written at all (read-only media, missing rights).
  if (!UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))) return false;
  ProfileFile doc;
  if (!doc.load(file)) return false;
  for (const auto& w : batch) doc.set(w.section, w.key, w.value.c_str());
  return doc.save(file);
}

void write_pending() {
  // Requests are written in the order queued; consecutive requests for the same file are
  // written in one pass so that a save of the whole table rewrites the file once.
  std::vector<SettingWrite> batch;
  std::string batch_file;
  auto flush = [&]() {
    if (batch.empty()) return;
    if (!write_batch(batch_file, batch)) {
      int err = errno;
      log_error_box("%s", kSettingsReadOnlyText);
      log_line(kLogFailure, "Thread Err: can not write the settings file <%s>: %s", batch_file.c_str(),
               system_error_text(err));
      sleep_ms(1000);
    }
    batch.clear();
  };
  while (auto entry = queue_take(kRegistryQueue)) {
    SettingWrite w;
    if (!decode_setting_write(entry->bytes.data(), entry->bytes.size(), &w)) continue;
    if (!batch.empty() && w.file != batch_file) flush();
    batch_file = w.file;
    batch.push_back(std::move(w));
  }
  flush();
}

}  // namespace

bool write_settings_now(const std::string& file, const std::vector<SettingWrite>& batch) {
  if (!write_batch(file, batch)) return false;
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  bool ok = ::fsync(fd.get()) == 0;
  int err = errno;
  fd.reset();
  errno = err;
  return ok;
}

void registry_thread() {
  queue_create(kRegistryQueue, kRegistryQueueCapacity);
  Event* wake = service_wake_event(kSlotRegistry);
  while (service_running(kSlotRegistry)) {
    if (wake) wake->wait(-1);
    sleep_ms(10);  // a burst of queued writes is handled in one pass
    write_pending();
  }
  // A stop request still writes everything that was queued before it.
  write_pending();
  queue_close(kRegistryQueue);
  debug_trace("Thread Inf: *** Registry thread ends here\n");
}

}  // namespace quilo
