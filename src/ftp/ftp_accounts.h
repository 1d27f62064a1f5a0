// The accounts of an FTP server: name, password, root and rights of each, and how many sessions
// are logged in with it. The server raises the account events; this table only keeps them.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace quilo::ftp {

struct Account {
  std::string name;
  std::string password;
  std::string root;
  unsigned rights = 0;
  int logged_in = 0;
  int max_logins = 0;
  bool deleted = false;
};

class AccountTable {
 public:
  enum class AddResult { kAdded, kBadRoot, kRefused };

  // root must be an existing directory (kBadRoot, checked before anything else); name,
  // password and root must fit and the name must be new (else kRefused). The root is kept
  // without trailing '/'; rights outside kAllRights are dropped.
  AddResult Add(const std::string& name, const std::string& password, const std::string& root,
                unsigned rights);
  // Takes the account out of the table and marks it deleted; nullptr when there is none.
  std::shared_ptr<Account> Remove(const std::string& name);
  std::shared_ptr<Account> Find(const std::string& name) const;
  size_t size() const;

  // Guards the table, and the login counts and deleted marks of its accounts. Taken inside a
  // session's lock, never the other way round.
  std::mutex& mutex() const { return lock_; }

 private:
  mutable std::mutex lock_;
  std::list<std::shared_ptr<Account>> accounts_;
};

}  // namespace quilo::ftp
