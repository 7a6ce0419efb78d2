// The accounts file: parsing, checking a login, permissions, and adding a user.

#include "server/Users.h"

#include "ostrell/services/md5.h"
#include "server/ServerTestSupport.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

// Bob's counterpart to CPasswordDigest, computed from the plain password so the tests can hand
// "hunter2" to AddUser and compare the stored line with this value.
const std::string CBobDigest = MD5Hex("hunter2");

// Why a result failed; empty when it did not.
template <typename T> std::string Why(const TResult<T>& AResult) {
  // Success gives an empty string, so comparing with "" prints the reason when a test fails.
  // Searching that empty string for an expected fragment finds nothing, so a refusal that did not
  // happen fails the test too.
  return AResult ? std::string() : AResult.Failure().Text;
}

TEST(ServerUsers, CheckAcceptsOnlyTheRightUserAndDigest) {
  // The text mixes a comment, a blank line, CRLF and LF endings and a last line with no ending,
  // yet must give exactly three accounts. A carriage return kept at the end of alice's digest
  // would make it 33 characters long.
  const auto parsed =
      TUsers::Parse("# accounts\r\n\r\nalice:" + CPasswordDigest + "\r\nbob:" + CBobDigest +
                        "\nwith space:" + std::string(32, 'A'),
                    "users");
  ASSERT_TRUE(parsed) << Why(parsed);
  // This is a reference because the unique_ptr stays owned by the result, which has to outlive it.
  const std::unique_ptr<TUsers>& users = *parsed;
  EXPECT_EQ(users->Count(), 3u);
  EXPECT_TRUE(users->Check("alice", CPasswordDigest));
  EXPECT_TRUE(users->Check("bob", CBobDigest));
  // The file holds the digest in capitals and the login sends it in small letters, so the case of
  // hex digits must not matter.
  EXPECT_TRUE(users->Check("with space", std::string(32, 'a')));
  EXPECT_FALSE(users->Check("alice", CBobDigest));
  // 31 and then 33 characters around the right digest: neither a matching prefix nor a matching
  // start with extra text may pass.
  EXPECT_FALSE(users->Check("bob", CBobDigest.substr(0, 31)));
  EXPECT_FALSE(users->Check("bob", CBobDigest + "0"));
  EXPECT_FALSE(users->Check("carol", CBobDigest));
  // Skipped lines must not turn into accounts: the blank line would give an empty name, the
  // comment a name of its own.
  EXPECT_FALSE(users->Check("", ""));
  EXPECT_FALSE(users->Check("# accounts", ""));
}

TEST(ServerUsers, MalformedFilesAreRefusedWithTheLineButWithoutTheDigest) {
  const std::string digest = CBobDigest;
  const std::pair<std::string, std::string> cases[] = {
      {"bob " + digest, "users:1"},
      {"bob:" + digest.substr(1), "users:1"},
      {"bob:" + digest + " ", "users:1"},
      {"bob:" + digest.substr(1) + "g", "users:1"},
      {"ok:" + digest + "\n:" + digest, "users:2"},
      {"ok:" + digest + "\n\nok:" + digest, "users:3"},
  };
  for (const auto& [text, where] : cases) {
    SCOPED_TRACE(text);
    const std::string error = Why(TUsers::Parse(text, "users"));
    EXPECT_NE(error.find(where + ":"), std::string::npos) << error;
    // Digits 1 to 30 are present in every malformed variant, including those that lost the first
    // digit, so a message quoting any of them in full is caught.
    EXPECT_EQ(error.find(digest.substr(1, 30)), std::string::npos) << error;
  }
}

TEST(ServerUsers, LoadRefusesAFileOpenToGroupOrOthers) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  WriteFile(path, "alice:" + CPasswordDigest + "\n");
  // Each mode adds read or write for group or others to 0600; one such bit is enough for a
  // refusal.
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0660}) {
    // The trace prints the mode in decimal, so 0640 shows up as 416.
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const std::string error = Why(TUsers::Load(path.string()));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  }
  // Loading needs no write permission, so a read-only file is accepted as well.
  for (const mode_t mode : {0600, 0400}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const auto users = TUsers::Load(path.string());
    ASSERT_TRUE(users) << Why(users);
    EXPECT_TRUE((*users)->Check(CUser, CPasswordDigest));
  }
  EXPECT_FALSE(TUsers::Load((dir.Path() / "missing").string()));
}

// One made-up file and server identity. The check takes a stat structure instead of a path, so
// foreign owners can be tested without root rights to change a real file's owner.
struct TAccessCase {
  const char* Name;
  uid_t Owner;
  gid_t Group;
  mode_t Mode;
  uid_t ServerUid;
  gid_t ServerGid;
  const char* Refusal; // part of the reason, empty when the file is accepted
};

TEST(ServerUsers, OnlyAFileOfTheServersUserOrOfRootForItsGroupIsTrusted) {
  // Group read is accepted only for root's file in the server's own group: owner 0, group 1000,
  // mode 0640 passes for server group 1000, while group 1001 is refused by owner. When the server
  // itself is root, the stricter own-file rule applies and 0640 is refused.
  const TAccessCase cases[] = {
      {"own file, 0600", 1000, 1000, 0600, 1000, 1000, ""},
      {"own file, 0400", 1000, 1000, 0400, 1000, 1000, ""},
      {"own file readable by group", 1000, 1000, 0640, 1000, 1000, "chmod 600"},
      {"own file readable by others", 1000, 1000, 0604, 1000, 1000, "chmod 600"},
      {"another user's file", 1001, 1000, 0600, 1000, 1000, "belongs to uid 1001"},
      {"another user's file in the server's group", 1001, 1000, 0640, 1000, 1000,
       "belongs to uid 1001"},
      {"root's file for the server's group", 0, 1000, 0640, 1000, 1000, ""},
      {"root's file for another group", 0, 1001, 0640, 1000, 1000, "belongs to uid 0"},
      {"root's file writable by the group", 0, 1000, 0660, 1000, 1000, "chmod 600"},
      {"root's file readable by others", 0, 1000, 0644, 1000, 1000, "chmod 600"},
      {"root serving root's private file", 0, 0, 0600, 0, 0, ""},
      {"root serving a file root's group may read", 0, 0, 0640, 0, 0, "chmod 600"},
      {"root serving another user's file", 1000, 0, 0600, 0, 0, "belongs to uid 1000"},
  };
  for (const TAccessCase& c : cases) {
    SCOPED_TRACE(c.Name);
    struct stat info {};
    // The file type shares st_mode with the permission bits, and without S_IFREG the structure
    // would not describe a regular file.
    info.st_mode = S_IFREG | c.Mode;
    info.st_uid = c.Owner;
    info.st_gid = c.Group;
    const std::string reason = Why(CheckUsersFileAccess(info, c.ServerUid, c.ServerGid, "users"));
    // Acceptance needs its own branch: searching for an empty string succeeds at position 0 in any
    // text, so the check below would pass even for a refusal.
    if (std::string_view(c.Refusal).empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.Refusal), std::string::npos) << reason;
    }
  }
  // Zeroed ids make this root's own file for a root server, and 0600 is an accepted mode, so only
  // the file type is left to cause the refusal.
  struct stat fifo {};
  fifo.st_mode = S_IFIFO | 0600;
  EXPECT_NE(Why(CheckUsersFileAccess(fifo, 0, 0, "users")), "");
}

struct TReloadCase {
  const char* Name;
  // Puts the file at the given path into the state that the next reload meets.
  std::function<void(const fs::path& AFile)> Make;
  const char* Why;
};

TEST(ServerUsers, AReloadTakesTheWholeFileOrNothing) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  const std::string both = "alice:" + CPasswordDigest + "\nbob:" + CBobDigest + "\n";
  const auto write = [&](const fs::path& AFile, const std::string& AText) {
    WriteFile(AFile, AText);
    // This replaces the whole mode, so the read bit that one case adds for others does not carry
    // over into a later write.
    fs::permissions(AFile, fs::perms::owner_read | fs::perms::owner_write);
  };
  // In the cut file the first line is valid and the second has 6 of 32 digits. Keeping the valid
  // part would silently drop bob, so the whole file must be refused.
  const TReloadCase cases[] = {
      {"empty", [&](const fs::path& AFile) { write(AFile, ""); }, "holds no account"},
      {"comments only", [&](const fs::path& AFile) { write(AFile, "# all gone\n\n"); },
       "holds no account"},
      {"cut within a line",
       [&](const fs::path& AFile) { write(AFile, "alice:" + CPasswordDigest + "\ncarol:5ebe22"); },
       "users:2: expected name:md5hex"},
      {"open to others",
       [&](const fs::path& AFile) {
         write(AFile, "carol:" + CBobDigest + "\n");
         fs::permissions(AFile, fs::perms::others_read, fs::perm_options::add);
       },
       "chmod 600"},
      {"gone", [](const fs::path& AFile) { fs::remove(AFile); }, "cannot open the users file"},
  };
  TUserStore store(std::move(TUsers::Parse(both, "users").Value()));
  for (const TReloadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make(path);
    // Read afresh for each case, since a refused reload must leave the number exactly as it was.
    const uint64_t generation = store.Generation();
    const std::string line = ReloadUsers(store, path.string());
    EXPECT_TRUE(line.starts_with("reload refused, the accounts stay as they were: ")) << line;
    EXPECT_NE(line.find(c.Why), std::string::npos) << line;
    EXPECT_EQ(store.Generation(), generation) << "no session is made to check its account again";
    EXPECT_TRUE(store.Get()->Check("alice", CPasswordDigest));
    EXPECT_TRUE(store.Get()->Check("bob", CBobDigest));
  }
  // A whole file replaces the table in one step, accounts that are gone included.
  write(path, "carol:" + CBobDigest + "\n");
  EXPECT_EQ(ReloadUsers(store, path.string()), "reloaded " + path.string() + ": 1 user(s)");
  EXPECT_FALSE(store.Get()->Contains("alice"));
  EXPECT_TRUE(store.Get()->Check("carol", CBobDigest));
  // A server that has no account takes an empty file: nobody is locked out by it.
  TUserStore empty(std::move(TUsers::Parse("", "users").Value()));
  write(path, "");
  EXPECT_EQ(ReloadUsers(empty, path.string()), "reloaded " + path.string() + ": 0 user(s)");
}

TEST(ServerUsers, AddUserAppendsAPrivateLineAndRefusesWhatItCannotKeep) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  // The file does not exist yet, so this call also has to create it, with the mode checked below.
  ASSERT_EQ(Why(AddUser(path.string(), "alice", CPassword)), "");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), "alice:" + CPasswordDigest + "\n");

  ASSERT_EQ(Why(AddUser(path.string(), "bob", "hunter2")), "");
  EXPECT_EQ(ReadFile(path), "alice:" + CPasswordDigest + "\nbob:" + CBobDigest + "\n");

  // Every refusal below must leave the file byte for byte as it is here.
  const std::string before = ReadFile(path);
  EXPECT_NE(Why(AddUser(path.string(), "bob", "other")), "") << "bob exists";
  EXPECT_NE(Why(AddUser(path.string(), "carol", "")), "") << "empty password";
  EXPECT_NE(Why(AddUser(path.string(), "ca:rol", "pw")), "") << "a colon would split the line";
  EXPECT_NE(Why(AddUser(path.string(), "", "pw")), "");
  EXPECT_EQ(ReadFile(path), before);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Name and password are acceptable here, so the mode alone causes the refusal.
  EXPECT_NE(Why(AddUser(path.string(), "carol", "pw")).find("chmod 600"), std::string::npos);
  EXPECT_EQ(ReadFile(path), before);

  // A hand-edited file without a final line break gets its own before the new line.
  const fs::path edited = dir.Path() / "edited";
  // Appended directly, bob's entry would run on from alice's digest and spoil both accounts.
  WriteFile(edited, "alice:" + CPasswordDigest);
  ASSERT_EQ(::chmod(edited.c_str(), 0600), 0);
  ASSERT_EQ(Why(AddUser(edited.string(), "bob", "hunter2")), "");
  const auto users = TUsers::Load(edited.string());
  ASSERT_TRUE(users) << Why(users);
  EXPECT_TRUE((*users)->Check("alice", CPasswordDigest));
  EXPECT_TRUE((*users)->Check("bob", CBobDigest));
}

TEST(ServerUsers, RemoveUserAndChangePasswordEditOneLineAndKeepTheRest) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  // Mixed line endings, a comment and a blank line show up any edit that rewrites lines other than
  // its own.
  const std::string text = "# accounts\r\nalice:" + CPasswordDigest + "\r\n\nbob:" + CBobDigest +
                           "\ncarol:" + std::string(32, 'c') + "\n";
  WriteFile(path, text);
  // An owner other than root cannot open a 0400 file for writing, so the edits must work without
  // that and still keep the mode.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);

  ASSERT_EQ(Why(ChangePassword(path.string(), "bob", "new one")), "");
  EXPECT_EQ(ReadFile(path), "# accounts\r\nalice:" + CPasswordDigest + "\r\n\nbob:" +
                                MD5Hex("new one") + "\ncarol:" + std::string(32, 'c') + "\n");
  // Alice's CRLF goes with her line, while the blank line after it stays.
  ASSERT_EQ(Why(RemoveUser(path.string(), "alice")), "");
  EXPECT_EQ(ReadFile(path),
            "# accounts\r\n\nbob:" + MD5Hex("new one") + "\ncarol:" + std::string(32, 'c') + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0400u) << "the file keeps its mode";

  const std::string before = ReadFile(path);
  EXPECT_NE(Why(RemoveUser(path.string(), "alice")), "") << "alice is gone already";
  EXPECT_NE(Why(ChangePassword(path.string(), "dave", "pw")), "") << "no such user";
  EXPECT_NE(Why(ChangePassword(path.string(), "bob", "")), "") << "empty password";
  EXPECT_NE(Why(RemoveUser((dir.Path() / "missing").string(), "bob")), "");
  EXPECT_FALSE(fs::exists(dir.Path() / "missing")) << "only --add-user creates the file";
  EXPECT_EQ(ReadFile(path), before);
  // The count of 1 is the users file itself; directory iteration leaves out "." and "..".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
}

TEST(ServerUsers, AnEditThroughASymbolicLinkEditsTheFileItPointsTo) {
  TTempDir dir;
  const fs::path real = dir.Path() / "real-users";
  const fs::path link = dir.Path() / "users";
  WriteFile(real, "alice:" + CPasswordDigest + "\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, link);
  ASSERT_EQ(Why(AddUser(link.string(), "bob", "hunter2")), "");
  // Putting a new file in place of the link would leave a regular file here and the real one
  // without bob; this check and the next catch each half.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "alice:" + CPasswordDigest + "\nbob:" + CBobDigest + "\n");
}

} // namespace
} // namespace ostrell::server::test
