// The accounts file: parsing, checking a login, permissions, and adding a user.

#include "server/Users.h"

#include "server/ServerTestSupport.h"
#include "services/md5.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

const std::string CBobDigest = MD5Hex("hunter2");

TEST(ServerUsers, CheckAcceptsOnlyTheRightUserAndDigest) {
  std::string error;
  const auto users =
      TUsers::Parse("# accounts\r\n\r\nalice:" + CPasswordDigest + "\r\nbob:" + CBobDigest +
                        "\nwith space:" + std::string(32, 'A'),
                    "users", error);
  ASSERT_TRUE(users) << error;
  EXPECT_EQ(users->Count(), 3u);
  EXPECT_TRUE(users->Check("alice", CPasswordDigest));
  EXPECT_TRUE(users->Check("bob", CBobDigest));
  EXPECT_TRUE(users->Check("with space", std::string(32, 'a')));
  EXPECT_FALSE(users->Check("alice", CBobDigest));
  EXPECT_FALSE(users->Check("bob", CBobDigest.substr(0, 31)));
  EXPECT_FALSE(users->Check("bob", CBobDigest + "0"));
  EXPECT_FALSE(users->Check("carol", CBobDigest));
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
    std::string error;
    EXPECT_FALSE(TUsers::Parse(text, "users", error));
    EXPECT_NE(error.find(where + ":"), std::string::npos) << error;
    EXPECT_EQ(error.find(digest.substr(1, 30)), std::string::npos) << error;
  }
}

TEST(ServerUsers, LoadRefusesAFileOpenToGroupOrOthers) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  WriteFile(path, "alice:" + CPasswordDigest + "\n");
  std::string error;
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0660}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_FALSE(TUsers::Load(path.string(), error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  }
  for (const mode_t mode : {0600, 0400}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const auto users = TUsers::Load(path.string(), error);
    ASSERT_TRUE(users) << error;
    EXPECT_TRUE(users->Check(CUser, CPasswordDigest));
  }
  EXPECT_FALSE(TUsers::Load((dir.Path() / "missing").string(), error));
}

TEST(ServerUsers, AddUserAppendsAPrivateLineAndRefusesWhatItCannotKeep) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  ASSERT_EQ(AddUser(path.string(), "alice", CPassword), "");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), "alice:" + CPasswordDigest + "\n");

  ASSERT_EQ(AddUser(path.string(), "bob", "hunter2"), "");
  EXPECT_EQ(ReadFile(path), "alice:" + CPasswordDigest + "\nbob:" + CBobDigest + "\n");

  const std::string before = ReadFile(path);
  EXPECT_NE(AddUser(path.string(), "bob", "other"), "") << "bob exists";
  EXPECT_NE(AddUser(path.string(), "carol", ""), "") << "empty password";
  EXPECT_NE(AddUser(path.string(), "ca:rol", "pw"), "") << "a colon would split the line";
  EXPECT_NE(AddUser(path.string(), "", "pw"), "");
  EXPECT_EQ(ReadFile(path), before);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_NE(AddUser(path.string(), "carol", "pw").find("chmod 600"), std::string::npos);
  EXPECT_EQ(ReadFile(path), before);

  // A hand-edited file without a final line break gets its own before the new line.
  const fs::path edited = dir.Path() / "edited";
  WriteFile(edited, "alice:" + CPasswordDigest);
  ASSERT_EQ(::chmod(edited.c_str(), 0600), 0);
  ASSERT_EQ(AddUser(edited.string(), "bob", "hunter2"), "");
  std::string error;
  const auto users = TUsers::Load(edited.string(), error);
  ASSERT_TRUE(users) << error;
  EXPECT_TRUE(users->Check("alice", CPasswordDigest));
  EXPECT_TRUE(users->Check("bob", CBobDigest));
}

} // namespace
} // namespace ostrell::server::test
