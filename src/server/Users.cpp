/*
 * Keeps the accounts that logins are verified against: it loads them from a text file, swaps them
 * in a running server and edits the file. Load vets the owner and mode of the opened file and
 * passes its text to Parse, which builds a whole table or refuses the file at the first bad line.
 * TUserStore hands out the current table, and ReloadUsers replaces it only after a new one has
 * loaded. The editing functions lock the file, parse it, compute a new text and rename a fresh
 * file over the old one, so a reader opens either the old file or the new one, whole.
 */
#include "server/Users.h"

#include "ostrell/services/md5.h"
#include "platform/LocalDirs.h"
#include "server/RootDir.h"
#include "server/SocketIO.h"
#include "server/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace ostrell::server {

namespace {

constexpr size_t CMaxPasswordLength = 4096;
constexpr std::string_view CSHomeField = "home=";

// Keeps the permission, set-id and sticky bits and drops the file type, so a regular file with
// st_mode 0100640 gives "0640". The mask leaves at most four octal digits, which fit the buffer.
std::string ModeText(const struct stat& AInfo) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(AInfo.st_mode & 07777));
  return mode;
}

std::string OpenToOthers(const struct stat& AInfo, const std::string& APath) {
  return "the users file " + APath + " is open to group or others (mode " + ModeText(AInfo) +
         "); make it private with: chmod 600 " + APath;
}

// What a users file must look like whoever owns it: it holds password equivalents, and
// anyone who can read it can log in as anyone. Group read is allowed to a file of root only:
// the way root hands the file to a service account.
TResult<void> CheckMode(const struct stat& AInfo, const std::string& APath) {
  if (!S_ISREG(AInfo.st_mode)) {
    return LocalFailure("the users file " + APath + " is not a regular file");
  }
  // For a file of root the group may hold the read bit and nothing more: 0640 passes, 0660 and
  // 0650 do not. With another owner any group bit fails the test below, and any bit for others
  // fails it whoever owns the file.
  const bool groupMayRead = AInfo.st_uid == 0 && (AInfo.st_mode & (S_IWGRP | S_IXGRP)) == 0;
  if ((AInfo.st_mode & S_IRWXO) != 0 || ((AInfo.st_mode & S_IRWXG) != 0 && !groupMayRead)) {
    return LocalFailure(OpenToOthers(AInfo, APath));
  }
  return {};
}

// Appends to AText, so the caller passes an empty string. On false, errno is still that of the
// failed read, and AText may hold the part read before it.
bool ReadAll(int AFd, std::string& AText) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(AFd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    AText.append(buffer.data(), static_cast<size_t>(got));
  }
}

} // namespace

TResult<std::unique_ptr<TUsers>> TUsers::Load(const std::string& APath, bool AHomePerUser) {
  // O_NONBLOCK: a FIFO in its place must not hang the server in open.
  const TUniqueFd fd(::open(APath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // The checks look at the open descriptor and not at the path, so the file that passes them is
  // the one that is read, even when the path is renamed over in between.
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
    return LocalFailure("cannot open the users file " + APath + ": " + SystemErrorText(errno),
                        errno);
  }
  if (TResult<void> access = CheckUsersFileAccess(info, ::geteuid(), ::getegid(), APath); !access) {
    return access.Failure();
  }
  std::string text;
  if (!ReadAll(fd.Get(), text)) {
    return LocalFailure("cannot read the users file " + APath + ": " + SystemErrorText(errno),
                        errno);
  }
  // A file written in place while it was read holds a part of each version.
  struct stat after {};
  // Size and modification time must match those from before the read, and the bytes read must
  // match the size. An edit by EditUsersFile does not trip this: it renames a new file into place,
  // and this descriptor keeps the old one.
  if (::fstat(fd.Get(), &after) != 0 || after.st_size != info.st_size ||
      static_cast<off_t>(text.size()) != info.st_size ||
      after.st_mtim.tv_sec != info.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != info.st_mtim.tv_nsec) {
    return LocalFailure("the users file " + APath + " changed while it was read");
  }
  return Parse(text, APath, AHomePerUser);
}

// All or nothing: one bad line fails the whole text and no partial table is returned. An empty
// text is valid and gives a table without accounts. ASource serves only to name the place in
// messages, as in "path:3".
TResult<std::unique_ptr<TUsers>> TUsers::Parse(std::string_view AText, const std::string& ASource,
                                               bool AHomePerUser) {
  auto users = std::make_unique<TUsers>();
  size_t lineNumber = 0;
  while (!AText.empty()) {
    ++lineNumber;
    const size_t end = AText.find('\n');
    std::string_view line = AText.substr(0, end);
    // A last line without a line end is taken too: find gives npos, the line is all that is left,
    // and the text becomes empty, which ends the loop.
    AText.remove_prefix(end == std::string_view::npos ? AText.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::string where = ASource + ":" + std::to_string(lineNumber);
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // With H for 32 hexadecimal digits, "alice:H:home=music" has its first colon at 5, so rest is
    // "H:home=music", third is 32, the credential is H and the field after it "home=music".
    // Without a second colon third is npos and all of rest is the credential.
    const size_t third = rest.find(':');
    // The credential is not quoted back: an old line's is as good as the password.
    std::optional<TCredential> credential;
    // A missing colon, a bad name and an unreadable credential all leave this empty, so that one
    // message answers the three.
    if (colon != std::string_view::npos && IsValidUserName(name)) {
      credential = TCredential::Parse(rest.substr(0, third));
    }
    if (!credential) {
      return LocalFailure(where + ": expected name:$scrypt$N=...,r=...,p=...$SALT$HASH or "
                                  "name:md5hex (32 hexadecimal digits), then optionally :home=DIR");
    }
    TAccount account{std::string(name), std::move(*credential), {}, {}};
    if (third != std::string_view::npos) {
      const std::string_view field = rest.substr(third + 1);
      // Whatever follows a further colon ends up in the field as well, and IsValidHome refuses it
      // for its ":". An empty "home=" is refused too; an account without a home has no third
      // field.
      if (!field.starts_with(CSHomeField) || !IsValidHome(field.substr(CSHomeField.size()))) {
        return LocalFailure(where + ": the third field must be home=DIR, DIR a directory "
                                    "relative to the root without \"..\" or \":\"");
      }
      // HomeField is what the line says, Home what applies to the user. They are kept apart so
      // that rewriting a line carries over only a home that was written there, not one derived
      // from the name.
      account.HomeField = field.substr(CSHomeField.size());
      account.Home = account.HomeField;
    } else if (AHomePerUser) {
      if (!IsBareName(name)) {
        return LocalFailure(where + ": the user " + Printable(name) +
                            " cannot have the home of its name (--home-per-user); give its "
                            "line a home=DIR field");
      }
      account.Home = name;
    }
    // The index holds the position the account is about to take, so this must run before the
    // push_back. A position, unlike a pointer, stays right when the vector grows and moves its
    // elements.
    if (!users->FIndex.emplace(account.Name, users->FAccounts.size()).second) {
      return LocalFailure(where + ": the user " + std::string(name) + " appears twice");
    }
    // One slow credential is enough to set this for the table; Check and IsSlow go by it for names
    // that the table lacks.
    users->FAnySlow = users->FAnySlow || account.Credential.IsSlow();
    users->FAccounts.push_back(std::move(account));
  }
  return users;
}

namespace {

// What stands in for a name the file does not hold: its check costs what an account's does.
const TCredential& Nobody() {
  static const TCredential CNobody = TCredential::Make(std::string(32, '0'));
  return CNobody;
}

// The keyed digest by which a verified login is remembered: HMAC-SHA256 under a key of the
// process, over the name, the digest and the line's credential, so that it neither shows
// the digest nor stands for a login under another line. Nothing when OpenSSL cannot make
// one: then nothing is remembered, and every login is checked.
std::optional<std::string> MemoryKeyOf(std::string_view AUser, std::string_view ADigest,
                                       const TCredential& ACredential) {
  // Made at the first call and kept for the life of the process, a failure included: if OpenSSL
  // gave no random bytes then, later calls do not try again. Since the key is not stored anywhere,
  // remembered logins end with the process.
  static const std::optional<std::string> CKey = []() -> std::optional<std::string> {
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) !=
        1) {
      return std::nullopt;
    }
    return key;
  }();
  if (!CKey) {
    return std::nullopt;
  }
  // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
  // the same message. A name cannot hold one itself, as IsValidUserName refuses control
  // characters.
  std::string message(AUser);
  message += '\0';
  message += ADigest;
  message += '\0';
  message += ACredential.Text();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool made = HMAC(EVP_sha256(), CKey->data(), static_cast<int>(CKey->size()),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         mac, &length) != nullptr;
  // The message holds the digest and the credential, so it is wiped before the result is looked
  // at, on failure as well as on success.
  OPENSSL_cleanse(message.data(), message.size());
  if (!made) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac), length);
}

} // namespace

// The pointer leads into this table's own vector and is good only while the table lives, so a
// caller holds on to the shared pointer it got from TUserStore::Get.
const TAccount* TUsers::Find(std::string_view AUser) const {
  const auto found = FIndex.find(AUser);
  return found == FIndex.end() ? nullptr : &FAccounts[found->second];
}

// The full check, at the full cost of the credential's form. A success is stored in FMemory so
// that Remembered can answer for the same digest next time; a failure stores nothing and leaves an
// earlier entry alone.
bool TUsers::Check(std::string_view AUser, std::string_view ADigest) const {
  const TAccount* account = Find(AUser);
  // The same work for an unknown user, so that the time taken does not tell which names
  // exist.
  bool right = false;
  if (account != nullptr) {
    right = account->Credential.Verify(ADigest);
  } else {
    // Takes the place of an account in a table whose credentials are all in the fast form. With
    // one slow account in the table, Nobody is verified instead. The outcome is dropped, so an
    // unknown user is refused whatever it says.
    static const TCredential COldNobody = *TCredential::Parse(std::string(32, '0'));
    [[maybe_unused]] const bool ignored = (FAnySlow ? Nobody() : COldNobody).Verify(ADigest);
  }
  if (right) {
    // The dereference relies on Verify having accepted the digest, which must therefore be one
    // that NormalDigest can read. Normalising it first lets Remembered find the login again when
    // the digest is spelled in another case.
    if (std::optional<std::string> key =
            MemoryKeyOf(AUser, *NormalDigest(ADigest), account->Credential)) {
      // The lock covers only the assignment, not the hashing above, so slow checks of different
      // sessions do not wait for each other. Each name has one entry, and a newer success replaces
      // it.
      const std::lock_guard lock(FMemoryMutex);
      FMemory[account->Name] = std::move(*key);
    }
  }
  return right;
}

// Answers from memory, without running Verify. False means only that this login is not remembered,
// not that it is wrong; that is for Check to decide. A changed credential gives another key, so an
// old entry then no longer matches.
bool TUsers::Remembered(std::string_view AUser, std::string_view ADigest) const {
  const TAccount* account = Find(AUser);
  const std::optional<std::string> digest = NormalDigest(ADigest);
  if (account == nullptr || !digest) {
    return false;
  }
  std::string remembered;
  {
    // The entry is copied out so that the HMAC below runs without the lock.
    const std::lock_guard lock(FMemoryMutex);
    const auto found = FMemory.find(AUser);
    if (found == FMemory.end()) {
      return false;
    }
    remembered = found->second;
  }
  const std::optional<std::string> key = MemoryKeyOf(AUser, *digest, account->Credential);
  // CRYPTO_memcmp takes one length for both sides, so the sizes are compared first. Its time does
  // not depend on where the bytes differ.
  return key && key->size() == remembered.size() &&
         CRYPTO_memcmp(key->data(), remembered.data(), key->size()) == 0;
}

bool TUsers::IsSlow(std::string_view AUser) const {
  const TAccount* account = Find(AUser);
  return account != nullptr ? account->Credential.IsSlow() : FAnySlow;
}

// Compares the home that applies, not how it came about: "home=alice" on the line and the same
// home derived from the name count as equal. A user missing from either table is not the same
// account.
bool TUsers::SameAccount(std::string_view AUser, const TUsers& AOther) const {
  const TAccount* mine = Find(AUser);
  const TAccount* theirs = AOther.Find(AUser);
  return mine != nullptr && theirs != nullptr &&
         mine->Credential.Text() == theirs->Credential.Text() && mine->Home == theirs->Home;
}

// Carries remembered logins over from AOther for the users whose credential is unchanged. The home
// is not compared, because a remembered login vouches for the credential alone. The two memory
// locks are taken one after the other and never together, so no lock order has to be kept.
void TUsers::KeepMemoryOf(const TUsers& AOther) const {
  std::map<std::string, std::string, std::less<>> kept;
  {
    const std::lock_guard lock(AOther.FMemoryMutex);
    for (const auto& [name, key] : AOther.FMemory) {
      const TAccount* mine = Find(name);
      const TAccount* theirs = AOther.Find(name);
      if (mine != nullptr && theirs != nullptr &&
          mine->Credential.Text() == theirs->Credential.Text()) {
        kept.emplace(name, key);
      }
    }
  }
  const std::lock_guard lock(FMemoryMutex);
  // merge moves in only names that are not there yet, so a login already remembered by this table
  // wins over the carried one.
  FMemory.merge(kept);
}

size_t TUsers::OldCount() const {
  size_t count = 0;
  for (const TAccount& account : FAccounts) {
    count += account.Credential.Form() == TCredential::TForm::Md5 ? 1 : 0;
  }
  return count;
}

// Accepts the server's own file without any group or other bits, or a file of root whose group is
// the server's. With the server as uid 990 and gid 990, a file 0:990 of mode 0640 passes, while
// 990:990 with 0640 is refused by CheckMode.
TResult<void> CheckUsersFileAccess(const struct stat& AInfo, uid_t AUid, gid_t AGid,
                                   const std::string& APath) {
  const bool own = AInfo.st_uid == AUid;
  // A service account reads a file that root keeps for its group; root itself shares none.
  const bool rootsForGroup = AInfo.st_uid == 0 && AUid != 0 && AInfo.st_gid == AGid;
  // Something other than a regular file skips this message and is refused by CheckMode, which
  // names the real trouble.
  if (S_ISREG(AInfo.st_mode) && !own && !rootsForGroup) {
    const std::string uid = std::to_string(AUid);
    return LocalFailure(
        "the users file " + APath + " belongs to uid " + std::to_string(AInfo.st_uid) +
        ", not to uid " + uid + " that the server runs as; give it to the server's user (chown " +
        uid + " " + APath + ") or to root with the server's group and mode 0640 (chown 0:" +
        std::to_string(AGid) + " " + APath + " && chmod 640 " + APath + ")");
  }
  if (TResult<void> mode = CheckMode(AInfo, APath); !mode) {
    return mode;
  }
  // Matters when the server runs as root: its own file is then also a file of root, for which
  // CheckMode lets group read pass.
  if (own && (AInfo.st_mode & S_IRWXG) != 0) {
    return LocalFailure(OpenToOthers(AInfo, APath));
  }
  return {};
}

// ---- TUserStore ----------------------------------------------------------------------------

TUserStore::TUserStore(std::shared_ptr<const TUsers> AUsers) : FUsers(std::move(AUsers)) {}

// The caller gets a share of the table and not a reference to the member, so a later Set does not
// take it away: an old table lives until its last holder lets go.
std::shared_ptr<const TUsers> TUserStore::Get() const {
  const std::lock_guard lock(FMutex);
  return FUsers;
}

void TUserStore::Set(std::shared_ptr<const TUsers> AUsers) {
  const std::lock_guard lock(FMutex);
  // Runs before the swap, so the new table already knows the remembered logins when the first
  // caller gets it. A login verified on the old table after this copy is not carried over and just
  // gets checked again. AUsers must not be null.
  AUsers->KeepMemoryOf(*FUsers);
  FUsers = std::move(AUsers);
  // Raised after the swap: a thread that reads the new number with acquire order and then calls
  // Get receives this table or a later one.
  FGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::string AccountsText(const TUsers& AUsers) {
  std::string text = std::to_string(AUsers.Count()) + " user(s)";
  if (const size_t old = AUsers.OldCount(); old > 0) {
    text += ", " + std::to_string(old) + " of them in the old md5 form (ostrell-server --passwd " +
            "NAME rewrites a line)";
  }
  return text;
}

std::string UsersListing(const TUsers& AUsers) {
  struct TRow {
    std::string Name;
    std::string Form;
    std::string Home;
  };
  // The titles are a row like the others, so the widths below allow for them as well.
  std::vector<TRow> rows = {{"USER", "FORM", "HOME"}};
  for (const TAccount& account : AUsers.Accounts()) {
    const TScryptParams& params = account.Credential.Params();
    // An empty HomeField beside a filled Home shows that the home came from the name and not from
    // the line; the listing marks such a home.
    rows.push_back({PrintableBare(account.Name),
                    account.Credential.IsSlow()
                        ? "scrypt N=" + std::to_string(params.N) +
                              ",r=" + std::to_string(params.R) + ",p=" + std::to_string(params.P)
                        : std::string("md5 (old form)"),
                    account.Home.empty()        ? std::string("(the whole root)")
                    : account.HomeField.empty() ? account.Home + " (of its name)"
                                                : account.Home});
  }
  size_t nameWidth = 0;
  size_t formWidth = 0;
  for (const TRow& row : rows) {
    nameWidth = std::max(nameWidth, row.Name.size());
    formWidth = std::max(formWidth, row.Form.size());
  }
  std::string text;
  for (const TRow& row : rows) {
    // Pads each column to its widest entry plus two spaces: with "USER" and "alice" the width is
    // 5, so "USER" is followed by three spaces and "alice" by two.
    text += row.Name + std::string(nameWidth - row.Name.size() + 2, ' ') + row.Form +
            std::string(formWidth - row.Form.size() + 2, ' ') + row.Home + "\n";
  }
  return text + AccountsText(AUsers) + "\n";
}

// Set is the last step, so every refusal leaves the store untouched and sessions go on with the
// running table.
TReload ReloadUsers(TUserStore& AStore, const std::string& APath, bool AHomePerUser) {
  const std::string refused = "reload refused, the accounts stay as they were: ";
  TResult<std::unique_ptr<TUsers>> loaded = TUsers::Load(APath, AHomePerUser);
  if (!loaded) {
    return {false, refused + loaded.Failure().Text};
  }
  std::shared_ptr<const TUsers> users = std::move(loaded.Value());
  const size_t running = AStore.Get()->Count();
  // A file emptied by mistake would shut out every user at once. When the running table is empty
  // too, nothing can be lost and the reload goes through.
  if (users->Count() == 0 && running > 0) {
    return {false, refused + "the users file " + APath + " holds no account, the running table " +
                       std::to_string(running) + "; a server without accounts takes a restart"};
  }
  // Made before Set, because the pointer is moved away there.
  const std::string accounts = AccountsText(*users);
  AStore.Set(std::move(users));
  return {true, "reloaded " + APath + ": " + accounts};
}

// A path without components would be the root itself and is refused. A ":" is refused because it
// separates the fields of a line.
bool IsValidHome(std::string_view AHome) {
  const auto components = SplitDirPath(AHome);
  return components && !components->empty() && AHome.find(':') == std::string_view::npos;
}

bool IsValidUserName(std::string_view AName) {
  if (AName.empty()) {
    return false;
  }
  for (const char c : AName) {
    // A ":" would end the name field early and a line feed would split the line. The cast keeps
    // bytes from 0x80 up, such as those of UTF-8, from comparing as negative, so they are allowed.
    if (c == ':' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return true;
}

// ---- Editing the file ----------------------------------------------------------------------

namespace {

// The users file, locked against other edits, with its text.
struct TLockedFile {
  std::string Path; // the file itself, not a symbolic link to it
  // Carries the lock, which ends when the descriptor is closed: the struct must live until the new
  // file is in place.
  TUniqueFd Fd;
  struct stat Info {};
  std::string Text;
};

TFailure SystemFailure(const std::string& AWhat, const std::string& APath) {
  // Saved first, since building the message may change errno.
  const int error = errno;
  return LocalFailure(
      "cannot " + AWhat + " the users file " + APath + ": " + SystemErrorText(error), error);
}

// Opens and locks the file. An edit replaces the file by a rename, so a lock on a file that
// was replaced meanwhile protects nothing: then it starts over with the new file.
TResult<TLockedFile> LockUsersFile(const std::string& APath, bool ACreate) {
  TLockedFile file;
  file.Path = APath;
  char resolved[PATH_MAX];
  // Without this the rename of an edit would replace a symbolic link by a file and leave the
  // link's target unchanged. When the path does not resolve, as for a file yet to be created, it
  // is used as given.
  if (::realpath(APath.c_str(), resolved) != nullptr) {
    file.Path = resolved;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A file created here is empty and private to its owner, so it passes CheckMode, and its text
    // parses as a table without accounts.
    file.Fd.Reset(::open(file.Path.c_str(),
                         O_RDONLY | O_NONBLOCK | O_CLOEXEC | (ACreate ? O_CREAT : 0), 0600));
    if (!file.Fd.Valid()) {
      return SystemFailure("open", APath);
    }
    if (::flock(file.Fd.Get(), LOCK_EX) != 0) {
      return SystemFailure("lock", APath);
    }
    struct stat current {};
    if (::fstat(file.Fd.Get(), &file.Info) != 0) {
      return SystemFailure("look at", APath);
    }
    // Say one edit waits in flock while another renames its new file into place. The waiter then
    // gets the lock on the old inode, but the path leads to a new one, so it opens and locks
    // again. The limit of 100 rounds keeps it from going on for ever.
    if (::stat(file.Path.c_str(), &current) != 0 || current.st_dev != file.Info.st_dev ||
        current.st_ino != file.Info.st_ino) {
      continue;
    }
    // Only the mode is checked, not the owner, so root can edit a file that belongs to the
    // server's account. ReplaceUsersFile gives the new file the same owner again.
    if (TResult<void> mode = CheckMode(file.Info, APath); !mode) {
      return mode.Failure();
    }
    file.Text.clear();
    if (!ReadAll(file.Fd.Get(), file.Text)) {
      return SystemFailure("read", APath);
    }
    return file;
  }
  return LocalFailure("the users file " + APath + " keeps being replaced; try again");
}

// Writes AText beside the file and renames it over the file, with the file's owner, group
// and mode, flushed to disk with its directory.
TResult<void> ReplaceUsersFile(const TLockedFile& AFile, const std::string& AText) {
  const std::string& path = AFile.Path;
  // In the same directory, because a rename is atomic only within one file system. mkostemp writes
  // the name it chose over the Xs and creates the file with mode 0600, so the text is not exposed
  // while it is written.
  std::string temporary = path + ".XXXXXX";
  const TUniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) {
    return LocalFailure("cannot create a file beside the users file " + path + ": " +
                        SystemErrorText(errno));
  }
  const auto fail = [&](const std::string& AWhat) {
    // Taken before the unlink, which may set errno itself.
    const int error = errno;
    ::unlink(temporary.c_str());
    return LocalFailure("cannot " + AWhat + " " + temporary + ": " + SystemErrorText(error), error);
  };
  struct stat created {};
  if (::fstat(fd.Get(), &created) != 0) {
    return fail("look at");
  }
  // Skipped when owner and group fit already, so that a user without the right to change them can
  // still edit a file of their own.
  if ((created.st_uid != AFile.Info.st_uid || created.st_gid != AFile.Info.st_gid) &&
      ::fchown(fd.Get(), AFile.Info.st_uid, AFile.Info.st_gid) != 0) {
    return fail("give the users file's owner and group to");
  }
  // After the owner: a change of owner may clear mode bits.
  if (::fchmod(fd.Get(), AFile.Info.st_mode & 07777) != 0) {
    return fail("set the mode of");
  }
  // The flush comes before the rename; otherwise a crash could leave the name on a file whose
  // contents never reached the disk. Until the rename, every failure leaves the old file as it
  // was.
  if (!WriteAll(fd.Get(), AText.data(), AText.size()) || ::fsync(fd.Get()) != 0) {
    return fail("write");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("rename");
  }
  const size_t slash = path.rfind('/');
  // "/etc/app/users" gives "/etc/app", "/users" gives "/" and a bare "users" gives ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const TUniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushing the directory makes the rename itself last through a crash. A failure is not
  // reported, because the new file is already in place by now.
  if (dirFd.Valid()) {
    ::fsync(dirFd.Get());
  }
  return {};
}

// AText with the line of user AName replaced by AReplacement, or left out when that is
// empty. Comments, blank lines and line ends of the other lines stay as they are.
std::string ReplaceLine(std::string_view AText, std::string_view AName,
                        const std::string& AReplacement) {
  std::string result;
  while (!AText.empty()) {
    const size_t end = AText.find('\n');
    // whole includes the line end and is what gets copied or dropped; line excludes it and is used
    // for comparing. A removed line thus leaves no blank line behind. A replacement ends in a
    // plain line feed, whatever the old line ended in.
    const std::string_view whole =
        AText.substr(0, end == std::string_view::npos ? AText.size() : end + 1);
    AText.remove_prefix(whole.size());
    const std::string_view line = whole.substr(0, whole.find_first_of("\r\n"));
    if (line.empty() || line.front() == '#' || line.substr(0, line.find(':')) != AName) {
      result += whole;
    } else if (!AReplacement.empty()) {
      result += AReplacement + "\n";
    }
  }
  return result;
}

// Runs AEdit(users, text) -> the new text, on the locked file, and puts the new text in its
// place.
using TEdit = std::function<TResult<std::string>(const TUsers&, const std::string&)>;

TResult<void> EditUsersFile(const std::string& APath, bool ACreate, const TEdit& AEdit) {
  // Held until the function returns, so the lock covers reading, computing and renaming, and no
  // other edit made through here can get in between and be lost.
  const TResult<TLockedFile> file = LockUsersFile(APath, ACreate);
  if (!file) {
    return file.Failure();
  }
  // A bad line anywhere in the file stops the edit, even one of another user. It also ensures that
  // a name occurs once, so ReplaceLine changes a single line.
  const TResult<std::unique_ptr<TUsers>> users = TUsers::Parse(file->Text, APath);
  if (!users) {
    return users.Failure();
  }
  const TResult<std::string> text = AEdit(**users, file->Text);
  if (!text) {
    return text.Failure();
  }
  return ReplaceUsersFile(*file, *text);
}

TResult<void> CheckNewAccount(const std::string& AName, const std::string& APassword,
                              const std::optional<std::string>& AHome) {
  if (!IsValidUserName(AName)) {
    return LocalFailure(
        "the user name must not be empty and must not hold \":\" or control characters");
  }
  if (APassword.empty()) {
    return LocalFailure("an empty password is not accepted");
  }
  // No value means that the home is to stay as it is and an empty one that the account is to have
  // none; both need no check.
  if (AHome && !AHome->empty() && !IsValidHome(*AHome)) {
    return LocalFailure("the home " + Printable(*AHome) +
                        " is not a directory relative to the root without \"..\" or \":\"");
  }
  return {};
}

// The line of an account whose login digest is ADigest, in the new form.
TResult<std::string> AccountLine(const std::string& AName, const std::string& ADigest,
                                 const std::string& AHome) {
  // An exception thrown while the credential is made becomes an ordinary failure here, so the edit
  // ends before anything is written.
  try {
    std::string line = AName + ":" + TCredential::Make(ADigest).Text();
    if (!AHome.empty()) {
      line += ":" + std::string(CSHomeField) + AHome;
    }
    return line;
  } catch (const std::exception& e) {
    return LocalFailure(std::string("cannot hash the password: ") + e.what());
  }
}

} // namespace

TResult<void> AddUser(const std::string& APath, const std::string& AName,
                      const std::string& APassword, const std::string& AHome) {
  if (TResult<void> account = CheckNewAccount(AName, APassword, AHome); !account) {
    return account;
  }
  return EditUsersFile(
      APath, true, [&](const TUsers& AUsers, const std::string& AText) -> TResult<std::string> {
        // Asked under the lock: of two edits adding the same name at once, the second sees the
        // first one's line and is refused.
        if (AUsers.Contains(AName)) {
          return LocalFailure("the user " + AName + " exists already in " + APath);
        }
        // What gets hashed is the MD5 digest of the password and not the password itself, since a
        // digest is what Check is given at a login.
        const TResult<std::string> line = AccountLine(AName, MD5Hex(APassword), AHome);
        if (!line) {
          return line.Failure();
        }
        std::string text = AText;
        // Without this the new line would be glued to a last line that has no line end, and the
        // two would be read as one.
        if (!text.empty() && text.back() != '\n') {
          text += '\n';
        }
        return text + *line + "\n";
      });
}

namespace {

// Puts the line ALineOf(its account) in place of the line of the existing account AName (an
// empty one removes it).
using TLineOf = std::function<TResult<std::string>(const TAccount&)>;

TResult<void> ReplaceAccount(const std::string& APath, const std::string& AName,
                             const TLineOf& ALineOf) {
  return EditUsersFile(APath, false,
                       [&](const TUsers& AUsers, const std::string& AText) -> TResult<std::string> {
                         const TAccount* account = AUsers.Find(AName);
                         if (account == nullptr) {
                           return LocalFailure("there is no user " + AName + " in " + APath);
                         }
                         const TResult<std::string> line = ALineOf(*account);
                         if (!line) {
                           return line.Failure();
                         }
                         return ReplaceLine(AText, AName, *line);
                       });
}

} // namespace

TResult<void> RemoveUser(const std::string& APath, const std::string& AName) {
  // Removing the last account leaves a file without any, which ReloadUsers refuses while the
  // running table still has some.
  return ReplaceAccount(APath, AName, [](const TAccount&) { return std::string(); });
}

TResult<void> ChangePassword(const std::string& APath, const std::string& AName,
                             const std::string& APassword,
                             const std::optional<std::string>& AHome) {
  if (TResult<void> account = CheckNewAccount(AName, APassword, AHome); !account) {
    return account;
  }
  return ReplaceAccount(APath, AName, [&](const TAccount& AAccount) {
    // A given home replaces the old one, an empty one removes it, and without a value the home on
    // the line is kept. The line comes out in the new form, so changing a password also upgrades
    // an old md5 line.
    return AccountLine(AName, MD5Hex(APassword), AHome.value_or(AAccount.HomeField));
  });
}

// Upgrades all old lines in one edit or none: a failure on one drops the text built so far and
// leaves the file alone. Lines in the new form are not touched.
TResult<size_t> UpgradeUsers(const std::string& APath) {
  size_t upgraded = 0;
  const TResult<void> edited = EditUsersFile(
      APath, false, [&](const TUsers& AUsers, const std::string& AText) -> TResult<std::string> {
        std::string text = AText;
        for (const TAccount& account : AUsers.Accounts()) {
          if (account.Credential.Form() != TCredential::TForm::Md5) {
            continue;
          }
          // The older form's credential is the digest, in any case; the new one hashes it.
          const TResult<std::string> line = AccountLine(
              account.Name, *NormalDigest(account.Credential.Text()), account.HomeField);
          if (!line) {
            return line.Failure();
          }
          // Works on the text left by the previous round, so the replacements add up.
          text = ReplaceLine(text, account.Name, *line);
          ++upgraded;
        }
        return text;
      });
  if (!edited) {
    return edited.Failure();
  }
  return upgraded;
}

// ---- Reading the password ------------------------------------------------------------------

namespace {

// A signal handler may write to little else than a volatile sig_atomic_t. Nothing here sets it
// back, so once an interrupt came, a later interrupted read gives up as well.
volatile std::sig_atomic_t GInterrupted = 0;

void OnInterrupt(int) {
  GInterrupted = 1;
}

// One line from standard input, without its line end. Reads a byte at a time so that
// nothing after the line is taken from a pipe that others may read on.
TResult<std::string> ReadLine() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    // A read broken off by any other signal goes on; one broken off after OnInterrupt ran falls
    // through and is reported as interrupted.
    if (got < 0 && errno == EINTR && GInterrupted == 0) {
      continue;
    }
    if (got < 0) {
      return LocalFailure(GInterrupted != 0
                              ? std::string("interrupted")
                              : "cannot read the password: " + SystemErrorText(errno));
    }
    if (got == 0 || c == '\n') {
      // Input that ends without a line end still counts as a line if it held any byte. An empty
      // line is returned as an empty password, which CheckNewAccount refuses later.
      if (got == 0 && line.empty()) {
        return LocalFailure("no password on standard input");
      }
      break;
    }
    // Tested before the byte is added: 4096 bytes are accepted and the next one is refused. A
    // carriage return before the line feed counts too, as it is taken off only after the loop.
    if (line.size() == CMaxPasswordLength) {
      return LocalFailure("the password is longer than " + std::to_string(CMaxPasswordLength) +
                          " bytes");
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// Echo off while it lives; the terminal is put back however the read ends, and a signal
// breaks the read off (no SA_RESTART) instead of leaving the terminal silent.
class TNoEcho {
public:
  TNoEcho() {
    FActive = ::tcgetattr(STDIN_FILENO, &FSaved) == 0;
    if (FActive) {
      termios quiet = FSaved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Still echoes the line end, so that what is printed next starts on a new line although
      // nothing typed was shown. TCSAFLUSH below discards input typed before the echo went off.
      quiet.c_lflag |= ECHONL;
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(CSignals); ++i) {
      ::sigaction(CSignals[i], &action, &FActions[i]);
    }
  }
  ~TNoEcho() {
    // The terminal comes before the signal handlers: with the old handlers back first, a signal
    // could end the process while the echo is still off.
    if (FActive) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &FSaved);
    }
    for (size_t i = 0; i < std::size(CSignals); ++i) {
      ::sigaction(CSignals[i], &FActions[i], nullptr);
    }
  }
  // A copy would restore the terminal and the handlers a second time, possibly over settings made
  // since.
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

private:
  static constexpr int CSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  termios FSaved{};
  bool FActive = false;
  struct sigaction FActions[std::size(CSignals)]{};
};

TResult<std::string> Ask(const std::string& APrompt) {
  // Set up before the prompt appears, so that an answer typed at once is not shown, and undone
  // only after ReadLine has returned.
  const TNoEcho noEcho;
  // The prompt goes to standard error to keep it out of redirected output. If it cannot be
  // written, the password is read all the same.
  WriteAll(STDERR_FILENO, APrompt.data(), APrompt.size());
  return ReadLine();
}

} // namespace

TResult<std::string> ReadNewPassword(const std::string& AName) {
  // Input from a pipe or file is read as one line, without prompt or repetition, since the
  // repetition only guards against typing errors that cannot be seen.
  if (::isatty(STDIN_FILENO) != 1) {
    return ReadLine();
  }
  TResult<std::string> first = Ask("Password for " + AName + ": ");
  if (!first) {
    return first;
  }
  const TResult<std::string> second = Ask("Repeat the password: ");
  if (!second) {
    return second;
  }
  if (*first != *second) {
    return LocalFailure("the two passwords differ");
  }
  return first;
}

} // namespace ostrell::server
