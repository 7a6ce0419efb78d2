#pragma once

// The accounts file: one line per user,
//
//   name:$scrypt$N=8192,r=8,p=1$SALT$HASH[:home=DIR]
//
// the second field a salted, slow hash of the login digest (the MD5 of the password, which
// is what the login request carries; see Credential.h), or, in the older form, that digest
// itself (32 hexadecimal digits), which still logs in. The optional third field names the
// account's home: a directory relative to the root, which is all its sessions see; without
// one the account sees the whole root (or, with --home-per-user, the directory root/NAME).
// Blank lines and lines starting with "#" are skipped. Lines of the older form are password
// equivalents, and every line lets an offline guesser try passwords: the file must belong
// to the account the server runs as (or, for a service account, to root with the server's
// group and mode 0640), and must never be open to others.

#include "ostrell/platform/Failure.h"
#include "server/Credential.h"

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
#include <vector>

namespace ostrell::server {

struct TAccount {
  std::string Name;
  TCredential Credential;
  std::string HomeField; // the line's home=DIR, empty when it has none
  std::string Home;      // the home its sessions get; empty: the shared root
};

class TUsers {
public:
  // The accounts of the file, or why not: it cannot be read, is not one the server may trust
  // (CheckUsersFileAccess), has a line of neither form or with a home that is no relative
  // directory, or names a user twice. With AHomePerUser an account without a home field
  // gets the directory of its name, and a name that cannot be one refuses the file.
  static TResult<std::unique_ptr<TUsers>> Load(const std::string& APath, bool AHomePerUser = false);
  // The same over text already read; ASource names it in the messages.
  static TResult<std::unique_ptr<TUsers>> Parse(std::string_view AText, const std::string& ASource,
                                                bool AHomePerUser = false);

  // True when AUser exists and ADigest (hex, any case) is its login digest. Slow for a line
  // of the scrypt form (IsSlow); a right login is remembered. Throws when the hash cannot be
  // computed at all.
  bool Check(std::string_view AUser, std::string_view ADigest) const;
  // True when exactly this login passed Check before, under the same line: looked up
  // quickly, through a keyed digest of it (never the digest itself).
  bool Remembered(std::string_view AUser, std::string_view ADigest) const;
  // Whether Check of AUser costs a slow hash. For a name the file does not hold, the same as
  // for one it holds when any line has the slow form: the time taken must not tell which
  // names exist.
  bool IsSlow(std::string_view AUser) const;

  const TAccount* Find(std::string_view AUser) const;
  bool Contains(std::string_view AUser) const { return Find(AUser) != nullptr; }
  // True when AUser is in both tables with the same line's credential and the same home: a
  // session that logged in under AOther goes on under this table.
  bool SameAccount(std::string_view AUser, const TUsers& AOther) const;
  // Takes what AOther remembered of the logins of accounts whose line did not change, so that
  // a reload does not make every session pool pay the slow checks again.
  void KeepMemoryOf(const TUsers& AOther) const;

  size_t Count() const { return FAccounts.size(); }
  // The lines of the older form, with the MD5 in the clear.
  size_t OldCount() const;
  // In the order of the file.
  const std::vector<TAccount>& Accounts() const { return FAccounts; }

private:
  std::vector<TAccount> FAccounts;
  std::map<std::string, size_t, std::less<>> FIndex; // name -> its place in FAccounts
  bool FAnySlow = false;
  mutable std::mutex FMemoryMutex;
  mutable std::map<std::string, std::string, std::less<>> FMemory; // name -> keyed digest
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
  // AUsers takes over what the running table remembered of logins (TUsers::KeepMemoryOf).
  void Set(std::shared_ptr<const TUsers> AUsers);
  // Changes with every Set: a session that logged in under another generation checks its
  // account again.
  uint64_t Generation() const { return FGeneration.load(std::memory_order_acquire); }

private:
  mutable std::mutex FMutex;
  std::shared_ptr<const TUsers> FUsers;
  std::atomic<uint64_t> FGeneration{0};
};

// "3 user(s)", and how many lines are of the older form, for the log.
std::string AccountsText(const TUsers& AUsers);

// What --list-users prints: a line per account in the order of the file, its name, the form of
// its line and its home, in columns, then AccountsText. Names are shown with the escapes of
// the log, so that no byte of the file can move a terminal's cursor.
std::string UsersListing(const TUsers& AUsers);

// A reload of the users file (SIGHUP): the file is read once into a new table, which takes
// the running one's place in one step. The running table stays when the file cannot be read
// or parsed, when it changed while it was read, or when it holds no account while the running
// table holds some: a file caught half-written, or emptied by mistake, must not lock every
// user out. Says whether it took the file, with the line for the log.
struct TReload {
  bool Taken = false;
  std::string Line;
};
TReload ReloadUsers(TUserStore& AStore, const std::string& APath, bool AHomePerUser = false);

// A user name as the file can hold it: not empty, no ":" and no byte below 0x20.
bool IsValidUserName(std::string_view AName);

// The account edits of the command line. Each locks the file, refuses a file that is
// malformed or open to others, and replaces it in one rename with a copy that keeps its
// owner, group and mode, so a server reloading it meanwhile reads the old or the new file.
// Each says why when it fails.
//
// New and changed lines get the scrypt form with CDefaultScrypt.
//
// AddUser creates the file (mode 0600) when it does not exist; refuses an invalid or
// existing name, an empty password and a home that is not a relative directory path. AHome
// empty: no home field.
TResult<void> AddUser(const std::string& APath, const std::string& AName,
                      const std::string& APassword, const std::string& AHome = {});
// RemoveUser refuses a name the file does not hold.
TResult<void> RemoveUser(const std::string& APath, const std::string& AName);
// ChangePassword refuses a name the file does not hold and an empty password; the line
// keeps its home field, or gets AHome when that is given. A line of the older form gets the
// new one.
TResult<void> ChangePassword(const std::string& APath, const std::string& AName,
                             const std::string& APassword,
                             const std::optional<std::string>& AHome = std::nullopt);

// UpgradeUsers rewrites every line of the older form in the new one, from the digest the line
// holds: each password stays as it was (and so does whatever a digest that leaked still
// opens). The number of lines rewritten.
TResult<size_t> UpgradeUsers(const std::string& APath);

// Whether AHome can be a home field: a directory path relative to the root (as the requests
// name them: no "..", ".", empty component or control byte) without ":".
bool IsValidHome(std::string_view AHome);

// The password for --add-user and --passwd: asked twice without echo when standard input
// is a terminal, else the first line of standard input; why not when none could be read.
TResult<std::string> ReadNewPassword(const std::string& AName);

} // namespace ostrell::server
