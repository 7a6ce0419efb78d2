// The accounts file: the two forms of a line and homes, checking a login and remembering it,
// permissions, reloads and the edits of the command line.

#include "server/Users.h"

#include "ostrell/services/md5.h"
#include "server/Credential.h"
#include "server/ServerTestSupport.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrell::server::test {
namespace {

namespace fs = std::filesystem;

// A second digest beside CPasswordDigest: in most tests it is bob's right answer and, given for
// alice, a well-formed but wrong one.
const std::string CBobDigest = MD5Hex("hunter2");
// CUserLine's credential, and the same with "=" padding on both fields.
const std::string CScrypt = CUserLine.substr(CUser.size() + 1);
// 16 bytes of salt take 22 base64 characters and "==" of padding, 32 bytes of hash take 43 and one
// "=". The values must stay equal to those in CUserLine, because the tests expect the same digest
// to verify against both.
const std::string CPaddedScrypt =
    "$scrypt$N=1024,r=8,p=1$MDEyMzQ1Njc4OWFiY2RlZg==$vGmSOeRGQKVOhOWoQG+tRTzVCFXk+Pi7QkResvEjCnQ=";

// Why a result failed; empty when it did not.
template <typename T> std::string Why(const TResult<T>& AResult) {
  // Failure() is read only when the result failed. Tests therefore compare with "" to ask for
  // success and print the reason when that is not what they get.
  return AResult ? std::string() : AResult.Failure().Text;
}

// Parses a text that the caller knows to be good. A refusal is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value, and an empty table is returned so that
// callers can dereference the pointer either way.
std::unique_ptr<TUsers> Parsed(const std::string& AText, bool AHomePerUser = false) {
  TResult<std::unique_ptr<TUsers>> users = TUsers::Parse(AText, "users", AHomePerUser);
  EXPECT_TRUE(users) << Why(users);
  return users ? std::move(users.Value()) : std::make_unique<TUsers>();
}

// One line of the parser's table. Text is a std::string because many cases are put together at run
// time from the good salt and hash.
struct TCredentialCase {
  const char* Name;
  std::string Text;
  bool Valid;
};

TEST(ServerCredential, OnlyWellFormedLinesWithinTheCostLimitsAreTaken) {
  const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";
  const std::string hash = "vGmSOeRGQKVOhOWoQG+tRTzVCFXk+Pi7QkResvEjCnQ";
  // Only the parameters vary here; the salt and the hash are good, so a refusal can come from
  // nothing but the parameters.
  const auto line = [&](const std::string& AParams) {
    return "$scrypt$" + AParams + "$" + salt + "$" + hash;
  };
  // Each bad case breaks one rule and leaves the rest intact. Scrypt needs about 128 * N * r
  // bytes, so N=1048576 with r=8 asks for 1 GiB although N itself is within 2^20. Eight base64
  // characters of salt give 6 bytes, and 16 of hash give 12, both below their minimum. The 43
  // characters of a 32-byte hash carry 258 bits, so the last two must be zero: "Q" (16) has them
  // clear, "R" (17) does not.
  const TCredentialCase cases[] = {
      {"scrypt", CScrypt, true},
      {"scrypt with padding", CPaddedScrypt, true},
      {"md5", CPasswordDigest, true},
      {"md5 in capitals", "5EBE2294ECD0E0F08EAB7690D2A6EE69", true},
      {"md5 one digit short", CPasswordDigest.substr(1), false},
      {"md5 with a letter beyond f", CPasswordDigest.substr(1) + "g", false},
      {"another scheme", "$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + hash, false},
      {"parameters in another order", line("r=8,N=1024,p=1"), false},
      {"a parameter missing", line("N=1024,r=8"), false},
      {"a parameter too many", line("N=1024,r=8,p=1,x=2"), false},
      {"N not a power of two", line("N=1000,r=8,p=1"), false},
      {"N of 1", line("N=1,r=8,p=1"), false},
      {"N beyond 2^20", line("N=2097152,r=8,p=1"), false},
      {"more than 256 MiB", line("N=1048576,r=8,p=1"), false},
      {"r of 0", line("N=1024,r=0,p=1"), false},
      {"p of 0", line("N=1024,r=8,p=0"), false},
      {"p beyond 16", line("N=1024,r=8,p=17"), false},
      {"a sign in a number", line("N=+1024,r=8,p=1"), false},
      {"a number of 11 digits", line("N=00000001024,r=8,p=1"), false},
      {"salt not base64", "$scrypt$N=1024,r=8,p=1$MDEy*zQ1Njc4OWFiY2RlZg$" + hash, false},
      {"salt below 8 bytes", "$scrypt$N=1024,r=8,p=1$MDEyMzQ1$" + hash, false},
      {"hash below 16 bytes", "$scrypt$N=1024,r=8,p=1$" + salt + "$vGmSOeRGQKVOhOWo", false},
      {"base64 with a blank", "$scrypt$N=1024,r=8,p=1$" + salt + "$vGmSOeRGQKVOh OWoQG+tRTzVCFX",
       false},
      {"base64 with bits beyond its bytes",
       "$scrypt$N=1024,r=8,p=1$" + salt + "$" + hash.substr(0, 42) + "R", false},
      {"a field too many", CScrypt + "$x", false},
      {"empty", "", false},
  };
  for (const TCredentialCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Parse reports a refusal as an empty optional, without throwing, so one comparison serves
    // good and bad cases alike.
    EXPECT_EQ(TCredential::Parse(c.Text).has_value(), c.Valid);
  }
}

TEST(ServerCredential, TheHashIsScryptOfTheLowerCaseDigestAndVerifiesOnlyIt) {
  // The fixture's line was computed with the openssl tool: the server hashes the digest's
  // hex text as the client sends it, so lines made elsewhere verify here.
  for (const std::string& text : {CScrypt, CPaddedScrypt}) {
    const auto known = TCredential::Parse(text);
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->IsSlow());
    // The outer parentheses are needed: without them the preprocessor would split the macro's
    // arguments at the commas within the braces.
    EXPECT_EQ(known->Params(), (TScryptParams{1024, 8, 1}));
    EXPECT_TRUE(known->Verify(CPasswordDigest));
    // The same digest in capitals must verify as well, which works only if it is brought to lower
    // case before it is hashed.
    EXPECT_TRUE(known->Verify("5EBE2294ECD0E0F08EAB7690D2A6EE69"));
    EXPECT_FALSE(known->Verify(CBobDigest));
    // The last three inputs are not digests at all: 31 digits, plain text and nothing. Verify has
    // to answer false to them rather than fail in another way.
    EXPECT_FALSE(known->Verify(CPasswordDigest.substr(0, 31)));
    EXPECT_FALSE(known->Verify("secret"));
    EXPECT_FALSE(known->Verify(""));
  }
  // A new credential: the default parameters, a salt of its own each time, and a line that
  // reads back as the same credential.
  const TCredential made = TCredential::Make(CPasswordDigest);
  EXPECT_EQ(made.Params(), CDefaultScrypt);
  EXPECT_TRUE(made.Text().starts_with("$scrypt$N=8192,r=8,p=1$")) << made.Text();
  // The last "=" of the whole text must be the one in "p=1", so neither the salt nor the hash
  // after it ends in padding.
  EXPECT_EQ(made.Text().rfind('='), made.Text().find("p=") + 1) << "no padding: " << made.Text();
  // The same digest gives a different text because the salt differs. Two credentials can thus not
  // be compared by their texts to learn whether the password is the same.
  EXPECT_NE(TCredential::Make(CPasswordDigest).Text(), made.Text());
  const auto reread = TCredential::Parse(made.Text());
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->Verify(CPasswordDigest));
  EXPECT_FALSE(reread->Verify(CBobDigest));
  // Parameters other than the default are taken too; N=16 with r=1 keeps the hashing cheap in
  // tests.
  EXPECT_TRUE(TCredential::Make(CBobDigest, {16, 1, 1}).Verify(CBobDigest));
  // Make holds its arguments to rules as Parse does, but throws where Parse returns an empty
  // optional: 1000 is not a power of two, and below "hunter2" is a password, not its digest.
  EXPECT_THROW(TCredential::Make(CBobDigest, {1000, 8, 1}), std::invalid_argument);
  EXPECT_THROW(TCredential::Make("hunter2"), std::invalid_argument);
  // The older form is the digest itself.
  const auto old = TCredential::Parse(CBobDigest);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->IsSlow());
  EXPECT_TRUE(old->Verify(CBobDigest));
  EXPECT_FALSE(old->Verify(CPasswordDigest));
}

TEST(ServerUsers, CheckAcceptsOnlyTheRightUserAndDigestInEitherForm) {
  // The text mixes what a hand-edited file may hold: a comment, a blank line, both kinds of line
  // break, a blank within a name, a digest in capitals and a last line without a break. Three
  // accounts remain, and two of them, bob and "with space", are in the old form.
  const std::unique_ptr<TUsers> users =
      Parsed("# accounts\r\n\r\n" + CUserLine + "\r\nbob:" + CBobDigest +
             "\nwith space:" + std::string(32, 'A'));
  EXPECT_EQ(users->Count(), 3u);
  EXPECT_EQ(users->OldCount(), 2u);
  EXPECT_TRUE(users->Check("alice", CPasswordDigest));
  EXPECT_TRUE(users->Check("bob", CBobDigest));
  // The file holds 32 times "A" and the login sends "a": the case of the digits does not matter in
  // the old form either.
  EXPECT_TRUE(users->Check("with space", std::string(32, 'a')));
  EXPECT_FALSE(users->Check("alice", CBobDigest));
  EXPECT_FALSE(users->Check("bob", CBobDigest.substr(0, 31)));
  EXPECT_FALSE(users->Check("bob", CBobDigest + "0"));
  EXPECT_FALSE(users->Check("carol", CBobDigest));
  EXPECT_FALSE(users->Check("", ""));
  // The comment line must not turn into an account that could be asked for by its text.
  EXPECT_FALSE(users->Check("# accounts", ""));
  EXPECT_TRUE(users->IsSlow("alice"));
  EXPECT_FALSE(users->IsSlow("bob"));
  EXPECT_TRUE(users->IsSlow("carol")) << "an unknown name costs what an account costs";
  // The answer for an unknown name depends on the table: slow when it holds a scrypt line, as
  // above, and quick when there are only md5 lines to resemble.
  EXPECT_FALSE(Parsed("bob:" + CBobDigest)->IsSlow("carol")) << "a file of old lines only";
}

TEST(ServerUsers, ARightLoginIsRememberedForItsLineOnly) {
  const std::unique_ptr<TUsers> users = Parsed(CUserLine + "\nbob:" + CBobDigest + "\n");
  // Remembered only looks up an earlier success and never stands for a check: even the right
  // digest gets false until Check has accepted it.
  EXPECT_FALSE(users->Remembered("alice", CPasswordDigest)) << "not checked yet";
  EXPECT_FALSE(users->Check("alice", CBobDigest));
  EXPECT_FALSE(users->Remembered("alice", CBobDigest)) << "a wrong login is not remembered";
  EXPECT_TRUE(users->Check("alice", CPasswordDigest));
  EXPECT_TRUE(users->Remembered("alice", CPasswordDigest));
  // The lookup ignores the case of the digits, as the check does, so a client that sends capitals
  // profits from the memory too.
  EXPECT_TRUE(users->Remembered("alice", "5EBE2294ECD0E0F08EAB7690D2A6EE69"));
  EXPECT_FALSE(users->Remembered("alice", CBobDigest));
  EXPECT_FALSE(users->Remembered("bob", CPasswordDigest));
  EXPECT_FALSE(users->Remembered("carol", CPasswordDigest));

  // A new table keeps what the old one remembered only of unchanged lines.
  const std::unique_ptr<TUsers> same = Parsed(CUserLine + "\n");
  // A table starts with no memory, even when its line is the same. The login is known only after
  // KeepMemoryOf below has carried it over.
  EXPECT_FALSE(same->Remembered("alice", CPasswordDigest));
  same->KeepMemoryOf(*users);
  EXPECT_TRUE(same->Remembered("alice", CPasswordDigest));
  EXPECT_TRUE(same->SameAccount("alice", *users));
  EXPECT_FALSE(same->SameAccount("bob", *users)) << "bob is gone";
  // The same password again, with a new salt: another line.
  const std::unique_ptr<TUsers> changed =
      Parsed("alice:" + TCredential::Make(CPasswordDigest, {16, 1, 1}).Text() + "\n");
  changed->KeepMemoryOf(*users);
  EXPECT_FALSE(changed->Remembered("alice", CPasswordDigest));
  // The password is the same, but accounts are compared by their line, so a rewritten credential
  // counts as a change. The login itself still succeeds, after a full check.
  EXPECT_FALSE(changed->SameAccount("alice", *users));
  EXPECT_TRUE(changed->Check("alice", CPasswordDigest));
  // A new home is another account too.
  const std::unique_ptr<TUsers> moved = Parsed(CUserLine + ":home=alice\n");
  EXPECT_FALSE(moved->SameAccount("alice", *users));
}

TEST(ServerUsers, MalformedFilesAreRefusedWithTheLineButWithoutTheCredential) {
  const std::string digest = CBobDigest;
  // The number is that of the offending line, with blank lines counted: the second "ok" of a
  // duplicate is at 3 when an empty line lies between. Most homes have the digest in them, so that
  // a message quoting the rest of the line would be caught as well.
  const std::pair<std::string, std::string> cases[] = {
      {"bob " + digest, "users:1"},
      {"bob:" + digest.substr(1), "users:1"},
      {"bob:" + digest + " ", "users:1"},
      {"bob:" + digest.substr(1) + "g", "users:1"},
      {"ok:" + digest + "\n:" + digest, "users:2"},
      {"ok:" + digest + "\n\nok:" + digest, "users:3"},
      {"bob:" + CScrypt.substr(0, CScrypt.size() - 30), "users:1"},
      {"bob:" + CScrypt + ":" + digest, "users:1"},
      {"bob:" + digest + ":home=", "users:1"},
      {"bob:" + digest + ":home=../" + digest, "users:1"},
      {"bob:" + digest + ":home=/" + digest, "users:1"},
      {"bob:" + digest + ":home=a//" + digest, "users:1"},
      {"bob:" + digest + ":home=a:" + digest, "users:1"},
      {"bob:" + digest + ":home=./" + digest, "users:1"},
      {"bob:" + digest + ":home=a\tb/" + digest, "users:1"},
      {"bob:" + digest + ":home=a:home=b" + digest, "users:1"},
      {"bob:" + digest + ":shell=/bin/sh" + digest, "users:1"},
  };
  for (const auto& [text, where] : cases) {
    SCOPED_TRACE(text);
    const std::string error = Why(TUsers::Parse(text, "users"));
    EXPECT_NE(error.find(where + ":"), std::string::npos) << error;
    // The first and the last digit are left out because some cases cut or replace one of them. The
    // 30 digits between are in each text that holds the digest, so this one search covers them
    // all.
    EXPECT_EQ(error.find(digest.substr(1, 30)), std::string::npos) << error;
    // The 20 characters from position 30 lie across the end of the salt and the start of the hash.
    // They are also within the shortened credential, which loses only its last 30 characters.
    EXPECT_EQ(error.find(CScrypt.substr(30, 20)), std::string::npos) << error;
  }
}

// One line with the home its account ends up with, which depends on the line and on the switch for
// a home per user.
struct THomeCase {
  const char* Name;
  std::string Line;
  bool PerUser;
  std::string Home; // the one its sessions get; "!" when the file is refused
};

TEST(ServerUsers, AHomeIsTheLinesOwnOrWithHomePerUserTheDirectoryOfTheName) {
  // The name has to be fit for a directory only when the home is made from it. So "a/b" is refused
  // with PerUser and no home, but accepted when the line has its own home or when PerUser is off.
  // An empty home stands for the whole root.
  const THomeCase cases[] = {
      {"no home", CUserLine, false, ""},
      {"a home", CUserLine + ":home=users/alice", false, "users/alice"},
      {"a home with a trailing slash", CUserLine + ":home=alice/", false, "alice/"},
      {"home per user", CUserLine, true, "alice"},
      {"the line's home goes first", CUserLine + ":home=elsewhere", true, "elsewhere"},
      {"a name that cannot be a directory", "a/b:" + CBobDigest, true, "!"},
      {"a name that is a parent step", "..:" + CBobDigest, true, "!"},
      {"such a name with a home of its own", "a/b:" + CBobDigest + ":home=ab", true, "ab"},
      {"such a name without homes", "a/b:" + CBobDigest, false, ""},
  };
  for (const THomeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto users = TUsers::Parse(c.Line + "\n", "users", c.PerUser);
    if (c.Home == "!") {
      // The refusal has to name the way out, a home=DIR on the line. The loop then goes on, since
      // a failed result has no table to look into.
      EXPECT_NE(Why(users).find("home=DIR"), std::string::npos) << Why(users);
      continue;
    }
    ASSERT_TRUE(users) << Why(users);
    // Checked with ASSERT because the next line takes the first element, which must exist.
    ASSERT_EQ((*users)->Accounts().size(), 1u);
    EXPECT_EQ((*users)->Accounts()[0].Home, c.Home);
  }
}

TEST(ServerUsers, TheListingShowsEachAccountsFormAndHomeInTheOrderOfTheFile) {
  // The literal is split after \x9b because a hex escape takes in all hex digits that follow, and
  // the "2" would become part of it. On a terminal the byte 0x9B followed by "2J" can clear the
  // screen, which is why the listing must not print it raw.
  const std::string text = "# accounts\nbob:" + CBobDigest + ":home=b/home\n" + CUserLine +
                           "\nwith space:" + CBobDigest +
                           "\ne\x9b"
                           "2J:" +
                           CBobDigest + "\n";
  // Each column is as wide as its longest cell plus two blanks: "with space" has 10 characters, so
  // FORM starts after 12. The escaped byte counts as the four characters that are printed for it.
  EXPECT_EQ(UsersListing(*Parsed(text)),
            "USER        FORM                   HOME\n"
            "bob         md5 (old form)         b/home\n"
            "alice       scrypt N=1024,r=8,p=1  (the whole root)\n"
            "with space  md5 (old form)         (the whole root)\n"
            "e\\x9B2J     md5 (old form)         (the whole root)\n"
            "4 user(s), 3 of them in the old md5 form (ostrell-server --passwd NAME rewrites a "
            "line)\n");
  // With a home per user, alice's home comes from her name and is marked so, while bob's own home
  // is shown plainly.
  EXPECT_EQ(UsersListing(*Parsed(CUserLine + "\n" + "bob:" + CBobDigest + ":home=b\n", true)),
            "USER   FORM                   HOME\n"
            "alice  scrypt N=1024,r=8,p=1  alice (of its name)\n"
            "bob    md5 (old form)         b\n"
            "2 user(s), 1 of them in the old md5 form (ostrell-server --passwd NAME rewrites a "
            "line)\n");
  // With no rows the headings alone set the widths, and the note about old lines is left out when
  // there are none.
  EXPECT_EQ(UsersListing(*Parsed("")), "USER  FORM  HOME\n0 user(s)\n");
}

TEST(ServerUsers, LoadRefusesAFileOpenToGroupOrOthers) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  WriteFile(path, "alice:" + CPasswordDigest + "\n");
  // A bit for writing alone, as in 0620 and 0602, is refused just like one for reading. The test's
  // own user owns the file, so the mode is the only thing wrong with it.
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0660}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const std::string error = Why(TUsers::Load(path.string()));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  }
  // Reading is all that Load needs, so a file its owner cannot write is accepted too.
  for (const mode_t mode : {0600, 0400}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const auto users = TUsers::Load(path.string());
    ASSERT_TRUE(users) << Why(users);
    EXPECT_TRUE((*users)->Check(CUser, CPasswordDigest));
  }
  // A missing file is a failure and not an empty table, so a mistyped path cannot pass for a
  // server without accounts.
  EXPECT_FALSE(TUsers::Load((dir.Path() / "missing").string()));
}

// The owner and mode of a file against the ids of a server. These are plain numbers, so cases with
// root or other users need neither such files nor the right to make them.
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
  // Two kinds of file pass: the server user's own without any bit for group or others, and root's
  // when its group is the server's, which may then read but not write. For a server that runs as
  // root the first rule holds, so 0640 is refused there even with group 0.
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
    // The type has to be set along with the permission bits, since only a regular file is
    // accepted. The fields not set here stay zero.
    info.st_mode = S_IFREG | c.Mode;
    info.st_uid = c.Owner;
    info.st_gid = c.Group;
    const std::string reason = Why(CheckUsersFileAccess(info, c.ServerUid, c.ServerGid, "users"));
    // Refusal is a const char*; the view compares its text, where == on the pointer would compare
    // addresses.
    if (std::string_view(c.Refusal).empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.Refusal), std::string::npos) << reason;
    }
  }
  // Owner and group are zero like the ids passed below, and 0600 is a good mode, so the type is
  // all that is left to refuse.
  struct stat fifo {};
  fifo.st_mode = S_IFIFO | 0600;
  EXPECT_NE(Why(CheckUsersFileAccess(fifo, 0, 0, "users")), "");
}

// Make brings the file into the state under test, and Why is a part of the reason the reload must
// give for refusing it.
struct TReloadCase {
  const char* Name;
  std::function<void(const fs::path& AFile)> Make;
  const char* Why;
};

TEST(ServerUsers, AReloadTakesTheWholeFileOrNothing) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  const std::string both = "alice:" + CPasswordDigest + "\nbob:" + CBobDigest + "\n";
  // Sets the mode to exactly 0600 after each write, replacing what was there. A case that is meant
  // to fail for its text then cannot fail for its permissions instead.
  const auto write = [&](const fs::path& AFile, const std::string& AText) {
    WriteFile(AFile, AText);
    fs::permissions(AFile, fs::perms::owner_read | fs::perms::owner_write);
  };
  // The bad line often follows a good one, as when "carol:5ebe22" comes after a whole line for
  // alice. A reload that took lines as it read them would have changed the table before it met the
  // error.
  const TReloadCase cases[] = {
      {"empty", [&](const fs::path& AFile) { write(AFile, ""); }, "holds no account"},
      {"comments only", [&](const fs::path& AFile) { write(AFile, "# all gone\n\n"); },
       "holds no account"},
      {"cut within a line",
       [&](const fs::path& AFile) { write(AFile, "alice:" + CPasswordDigest + "\ncarol:5ebe22"); },
       "users:2: expected name:$scrypt$"},
      {"a home per user that a name cannot have",
       [&](const fs::path& AFile) { write(AFile, CUserLine + "\n../up:" + CBobDigest + "\n"); },
       "users:2: the user \"../up\" cannot have the home of its name"},
      {"open to others",
       [&](const fs::path& AFile) {
         write(AFile, "carol:" + CBobDigest + "\n");
         fs::permissions(AFile, fs::perms::others_read, fs::perm_options::add);
       },
       "chmod 600"},
      {"gone", [](const fs::path& AFile) { fs::remove(AFile); }, "cannot open the users file"},
  };
  // One store goes through all the cases, so a refusal that did leave a change behind would show
  // in the checks of this case or a later one.
  TUserStore store(std::move(TUsers::Parse(both, "users").Value()));
  for (const TReloadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make(path);
    // Read before the reload: the number must not move on a refusal, because a new one tells
    // sessions to check their accounts again.
    const uint64_t generation = store.Generation();
    // The last argument turns on a home per user, which the case with "../up" needs to be refused.
    const TReload reload = ReloadUsers(store, path.string(), true);
    const std::string& line = reload.Line;
    EXPECT_FALSE(reload.Taken);
    EXPECT_TRUE(line.starts_with("reload refused, the accounts stay as they were: ")) << line;
    EXPECT_NE(line.find(c.Why), std::string::npos) << line;
    EXPECT_EQ(store.Generation(), generation) << "no session is made to check its account again";
    EXPECT_TRUE(store.Get()->Check("alice", CPasswordDigest));
    EXPECT_TRUE(store.Get()->Check("bob", CBobDigest));
  }
  // A whole file replaces the table in one step, accounts that are gone included, and says
  // how many lines of the older form it holds.
  write(path, "carol:" + CBobDigest + "\n" + CUserLine + "\ndave:" + CBobDigest + "\n");
  EXPECT_EQ(ReloadUsers(store, path.string()).Line,
            "reloaded " + path.string() +
                ": 3 user(s), 2 of them in the old md5 form (ostrell-server --passwd NAME "
                "rewrites a line)");
  EXPECT_FALSE(store.Get()->Contains("bob"));
  EXPECT_TRUE(store.Get()->Check("carol", CBobDigest));
  // This check also makes the table remember alice's login. The reload after it relies on that:
  // without this line there would be nothing to keep.
  EXPECT_TRUE(store.Get()->Check("alice", CPasswordDigest));
  write(path, CUserLine + "\n");
  EXPECT_EQ(ReloadUsers(store, path.string()).Line, "reloaded " + path.string() + ": 1 user(s)");
  EXPECT_TRUE(store.Get()->Remembered("alice", CPasswordDigest))
      << "an unchanged line keeps its remembered login";
  // A server that has no account takes an empty file: nobody is locked out by it.
  TUserStore empty(std::move(TUsers::Parse("", "users").Value()));
  write(path, "");
  EXPECT_EQ(ReloadUsers(empty, path.string()).Line, "reloaded " + path.string() + ": 0 user(s)");
}

// The accounts of the file at APath; empty when it cannot be read.
std::unique_ptr<TUsers> Reread(const fs::path& APath) {
  // Load is used rather than Parse, so each reading also proves that an edit left the file with
  // permissions the server accepts.
  TResult<std::unique_ptr<TUsers>> users = TUsers::Load(APath.string());
  EXPECT_TRUE(users) << Why(users);
  return users ? std::move(users.Value()) : std::make_unique<TUsers>();
}

// The second field of AName's line in the file at APath.
std::string CredentialOf(const fs::path& APath, const std::string& AName) {
  // The table is held in a variable because Find returns a pointer to an account that the table
  // owns; the text is copied out before the table goes.
  const std::unique_ptr<TUsers> users = Reread(APath);
  const TAccount* account = users->Find(AName);
  return account != nullptr ? account->Credential.Text() : std::string();
}

TEST(ServerUsers, AddUserAppendsAPrivateLineOfTheNewFormAndRefusesWhatItCannotKeep) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  // The file does not exist yet; the first account creates it.
  ASSERT_EQ(Why(AddUser(path.string(), "alice", CPassword)), "");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string alice = ReadFile(path);
  EXPECT_TRUE(alice.starts_with("alice:$scrypt$N=8192,r=8,p=1$")) << alice;
  // A client logs in with the digest, so a digest in the file would serve as well as the password.
  // The new form must not contain it.
  EXPECT_EQ(alice.find(CPasswordDigest), std::string::npos) << "no password equivalent";
  EXPECT_EQ(alice.back(), '\n');

  ASSERT_EQ(Why(AddUser(path.string(), "bob", "hunter2", "homes/bob")), "");
  EXPECT_TRUE(ReadFile(path).starts_with(alice)) << "the line before stays as it was";
  {
    const std::unique_ptr<TUsers> users = Reread(path);
    EXPECT_EQ(users->OldCount(), 0u);
    EXPECT_TRUE(users->Check("alice", CPasswordDigest));
    EXPECT_TRUE(users->Check("bob", CBobDigest));
    EXPECT_FALSE(users->Check("bob", CPasswordDigest));
    EXPECT_EQ(users->Find("alice")->Home, "");
    EXPECT_EQ(users->Find("bob")->Home, "homes/bob");
  }

  // The content is kept here and compared after the whole run of refusals, so none of them may
  // leave even a part of a line.
  const std::string before = ReadFile(path);
  EXPECT_NE(Why(AddUser(path.string(), "bob", "other")), "") << "bob exists";
  EXPECT_NE(Why(AddUser(path.string(), "carol", "")), "") << "empty password";
  EXPECT_NE(Why(AddUser(path.string(), "ca:rol", "pw")), "") << "a colon would split the line";
  EXPECT_NE(Why(AddUser(path.string(), "", "pw")), "");
  for (const char* home : {"../out", "/abs", "a:b", "a//b", "."}) {
    SCOPED_TRACE(home);
    EXPECT_NE(Why(AddUser(path.string(), "carol", "pw", home)).find("relative to the root"),
              std::string::npos);
  }
  EXPECT_EQ(ReadFile(path), before);

  // An edit holds the file to the same permissions as a load: it refuses an open file and does not
  // quietly tighten the mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_NE(Why(AddUser(path.string(), "carol", "pw")).find("chmod 600"), std::string::npos);
  EXPECT_EQ(ReadFile(path), before);

  // A hand-edited file without a final line break gets its own before the new line.
  const fs::path edited = dir.Path() / "edited";
  WriteFile(edited, "alice:" + CPasswordDigest);
  ASSERT_EQ(::chmod(edited.c_str(), 0600), 0);
  ASSERT_EQ(Why(AddUser(edited.string(), "bob", "hunter2")), "");
  const std::unique_ptr<TUsers> users = Reread(edited);
  EXPECT_TRUE(users->Check("alice", CPasswordDigest));
  EXPECT_TRUE(users->Check("bob", CBobDigest));
}

TEST(ServerUsers, ChangePasswordRewritesOneLineInTheNewFormKeepingItsHome) {
  TTempDir dir;
  const fs::path path = dir.Path() / "users";
  const std::string carol = "carol:" + std::string(32, 'c') + ":home=c";
  // The line breaks are mixed and a blank line is included on purpose, to show what an edit leaves
  // alone and what it writes anew.
  const std::string text = "# accounts\r\nalice:" + CPasswordDigest + ":home=a/b\r\n\n" +
                           "bob:" + CBobDigest + "\n" + carol + "\n";
  WriteFile(path, text);
  // The owner may not write the file, yet the edits below must succeed, and the mode must still be
  // 0400 after them.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);

  // An old line gets the new form and keeps its home; the others stay byte for byte.
  ASSERT_EQ(Why(ChangePassword(path.string(), "alice", "new one")), "");
  const std::string changed = ReadFile(path);
  EXPECT_TRUE(changed.starts_with("# accounts\r\nalice:$scrypt$N=8192,r=8,p=1$")) << changed;
  // Only the rewritten line loses its "\r": it ends in a plain "\n", while the comment line above
  // it keeps "\r\n".
  EXPECT_TRUE(changed.ends_with(":home=a/b\n\nbob:" + CBobDigest + "\n" + carol + "\n")) << changed;
  {
    const std::unique_ptr<TUsers> users = Reread(path);
    EXPECT_TRUE(users->Check("alice", MD5Hex("new one")));
    EXPECT_FALSE(users->Check("alice", CPasswordDigest));
    EXPECT_EQ(users->Find("alice")->Home, "a/b");
    EXPECT_EQ(users->OldCount(), 2u);
  }
  // The same password again is a new line (a new salt); a home given replaces the line's.
  const std::string first = CredentialOf(path, "alice");
  // The home argument is optional: left out, as in the call before, the line's home stays; given,
  // it takes its place.
  ASSERT_EQ(Why(ChangePassword(path.string(), "alice", "new one", std::string("elsewhere"))), "");
  EXPECT_NE(CredentialOf(path, "alice"), first);
  EXPECT_EQ(Reread(path)->Find("alice")->Home, "elsewhere");
  ASSERT_EQ(Why(ChangePassword(path.string(), "bob", "hunter2")), "");
  // HomeField is what the line itself says, so it shows that the rewrite wrote no home=, whatever
  // home the account ends up with.
  EXPECT_EQ(Reread(path)->Find("bob")->HomeField, "") << "no home is added";
  EXPECT_TRUE(Reread(path)->Check("bob", CBobDigest));

  ASSERT_EQ(Why(RemoveUser(path.string(), "alice")), "");
  EXPECT_FALSE(Reread(path)->Contains("alice"));
  // The line goes together with its break, while the blank line that followed it stays, hence the
  // "\n" between the comment and bob.
  EXPECT_TRUE(ReadFile(path).starts_with("# accounts\r\n\nbob:$scrypt$")) << ReadFile(path);
  EXPECT_TRUE(ReadFile(path).ends_with(carol + "\n"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0400u) << "the file keeps its mode";

  // As for adding a user, all the refused edits together must leave the content as it was.
  const std::string before = ReadFile(path);
  EXPECT_NE(Why(RemoveUser(path.string(), "alice")), "") << "alice is gone already";
  EXPECT_NE(Why(ChangePassword(path.string(), "dave", "pw")), "") << "no such user";
  EXPECT_NE(Why(ChangePassword(path.string(), "bob", "")), "") << "empty password";
  EXPECT_NE(Why(ChangePassword(path.string(), "bob", "pw", std::string("../x"))), "");
  EXPECT_NE(Why(RemoveUser((dir.Path() / "missing").string(), "bob")), "");
  EXPECT_FALSE(fs::exists(dir.Path() / "missing")) << "only --add-user creates the file";
  EXPECT_EQ(ReadFile(path), before);
  // The users file must be the only entry in the directory, after the edits that succeeded as well
  // as the refused ones.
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
  // A replacement file moved onto the path as given would take the place of the link and leave the
  // real file without bob. The link must survive, and the next line finds the new account in its
  // target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(ReadFile(real).starts_with("alice:" + CPasswordDigest + "\nbob:$scrypt$"));
}

} // namespace
} // namespace ostrell::server::test
