#pragma once

// The accounts file: one "name:md5hex" line per user, the hex being the MD5 of the password,
// which is what the login request carries. Blank lines and lines starting with "#" are
// skipped. The file holds password equivalents: it must belong to the account the server
// runs as (or, for a service account, to root with the server's group and mode 0640), and
// must never be open to others.

#include "ostrell/platform/Failure.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace ostrell::server {

class TUsers {
public:
  // The accounts of the file, or why not: it cannot be read, is not one the server may trust
  // (CheckUsersFileAccess), has a line that is not "name:md5hex", or names a user twice.
  static TResult<std::unique_ptr<TUsers>> Load(const std::string& APath);
  // The same over text already read; ASource names it in the messages.
  static TResult<std::unique_ptr<TUsers>> Parse(std::string_view AText, const std::string& ASource);

  // True when AUser exists and ADigest (hex, any case) is its password's digest.
  bool Check(std::string_view AUser, std::string_view ADigest) const;
  bool Contains(std::string_view AUser) const;
  size_t Count() const { return FDigests.size(); }

private:
  std::map<std::string, std::string, std::less<>> FDigests; // name -> lower-case hex digest
};

// Why a server running as AUid/AGid may not trust the users file described by AInfo, if it
// may not. Accepted: a regular file owned by AUid with no group or other bits, or, for a
// server that is not root, one owned by root, in group AGid, with no bits beyond 0640.
TResult<void> CheckUsersFileAccess(const struct stat& AInfo, uid_t AUid, gid_t AGid,
                                   const std::string& APath);

// The accounts the sessions check logins against; replaced as a whole on a reload, so a
// session sees either the old or the new file, never a mix.
class TUserStore {
public:
  explicit TUserStore(std::shared_ptr<const TUsers> AUsers);

  std::shared_ptr<const TUsers> Get() const;
  void Set(std::shared_ptr<const TUsers> AUsers);
  // Changes with every Set: a session that logged in under another generation checks its
  // account again.
  uint64_t Generation() const { return FGeneration.load(std::memory_order_acquire); }

private:
  mutable std::mutex FMutex;
  std::shared_ptr<const TUsers> FUsers;
  std::atomic<uint64_t> FGeneration{0};
};

// A reload of the users file (SIGHUP): the file is read once into a new table, which takes
// the running one's place in one step. The running table stays when the file cannot be read
// or parsed, when it changed while it was read, or when it holds no account while the running
// table holds some: a file caught half-written, or emptied by mistake, must not lock every
// user out. Returns the line for the log.
std::string ReloadUsers(TUserStore& AStore, const std::string& APath);

// A user name as the file can hold it: not empty, no ":" and no byte below 0x20.
bool IsValidUserName(std::string_view AName);

// The account edits of the command line. Each locks the file, refuses a file that is
// malformed or open to others, and replaces it in one rename with a copy that keeps its
// owner, group and mode, so a server reloading it meanwhile reads the old or the new file.
// Each says why when it fails.
//
// AddUser creates the file (mode 0600) when it does not exist; refuses an invalid or
// existing name and an empty password.
TResult<void> AddUser(const std::string& APath, const std::string& AName,
                      const std::string& APassword);
// RemoveUser refuses a name the file does not hold.
TResult<void> RemoveUser(const std::string& APath, const std::string& AName);
// ChangePassword refuses a name the file does not hold and an empty password.
TResult<void> ChangePassword(const std::string& APath, const std::string& AName,
                             const std::string& APassword);

// The password for --add-user and --passwd: asked twice without echo when standard input
// is a terminal, else the first line of standard input; why not when none could be read.
TResult<std::string> ReadNewPassword(const std::string& AName);

} // namespace ostrell::server
