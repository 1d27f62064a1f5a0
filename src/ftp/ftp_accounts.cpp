/*
 * Adds, removes and looks up accounts, each under the table's mutex. Accounts are shared pointers,
 * so a session holding one keeps it after Remove, and sees it marked deleted.
 */
#include "ftp/ftp_accounts.h"

#include <sys/stat.h>

#include "ftp/ftp_login.h"
#include "ftp/ftp_path.h"

namespace quilo::ftp {

AccountTable::AddResult AccountTable::Add(const std::string& name, const std::string& password,
                                          const std::string& root_in, unsigned rights) {
  // The root is checked on disk before any length check, so a missing root gives kBadRoot even for
  // an over-long name.
  struct stat st{};
  if (root_in.empty() || ::stat(root_in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return AddResult::kBadRoot;
  if (name.empty() || name.size() > kMaxAccountName || password.size() > kMaxAccountPassword ||
      root_in.size() > kMaxPath)
    return AddResult::kRefused;
  std::string root = root_in;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> g(lock_);
  // Names compare exactly, so letter case matters for duplicates.
  for (const auto& a : accounts_)
    if (a->name == name) return AddResult::kRefused;
  auto a = std::make_shared<Account>();
  a->name = name;
  a->password = password;
  a->root = root;
  a->rights = rights & kAllRights;
  accounts_.push_back(std::move(a));
  return AddResult::kAdded;
}

std::shared_ptr<Account> AccountTable::Remove(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if ((*it)->name == name) {
      std::shared_ptr<Account> gone = *it;
      // The mark is set under the lock, as the header requires for deleted marks.
      gone->deleted = true;
      accounts_.erase(it);
      return gone;
    }
  }
  return nullptr;
}

std::shared_ptr<Account> AccountTable::Find(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& a : accounts_)
    if (a->name == name) return a;
  return nullptr;
}

size_t AccountTable::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return accounts_.size();
}

}  // namespace quilo::ftp
