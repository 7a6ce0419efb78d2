// The profiles file that ostrell-cli and ostrell-desktop share: what the reader makes of a
// file, what it refuses and why, and what the writer keeps.

#include "ostrell/jobs/Profiles.h"

#include "support/TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ostrell {

// A profile that differs shows its fields, not its bytes.
void PrintTo(const TProfile& AProfile, std::ostream* AOut) {
  *AOut << "[" << AProfile.Name << "] host=" << AProfile.Host << " port=" << AProfile.Port
        << " user=" << AProfile.User << " password=" << static_cast<int>(AProfile.Password.Kind)
        << ":" << AProfile.Password.Value << " tls=" << AProfile.Tls
        << " cacert=" << AProfile.CaFile << " pin=" << AProfile.PinSha256
        << " other=" << AProfile.Other.size() << " problem=" << AProfile.Problem;
}

namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// Parse works on the text it is handed, so this path names no file the tests read. It is still
// needed as a base: a relative password file is resolved against its folder.
const std::string CFile = "/home/alice/.config/Ostrell/servers.ini";
// Exactly 64 hexadecimal digits, the length the reader demands; "abc" is refused further down.
const std::string CPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One text exercises the tolerant side of the reader: a byte order mark, CRLF and LF line ends,
// spaces or none around "=", comments after a value, and a key in another case ("User").
TEST(Profiles, EachKeyIsReadWithItsDefaultsAndTheOthersAreKept) {
  ::setenv("HOME", "/home/alice", 1);
  // CPin is a std::string, so the text is built in two pieces around it. The adjacent literals on
  // either side are joined before the + operators run.
  const TProfiles profiles = TProfiles::Parse("\xEF\xBB\xBF; servers of alice\r\n"
                                              "[work]\r\n"
                                              "host = files.example.org   ; required\r\n"
                                              "port = 9000\r\n"
                                              "User = bob\r\n"
                                              "password = file:pass/work.txt\r\n"
                                              "start-folder = /docs ; the desktop's\r\n"
                                              "\r\n"
                                              "[home]\n"
                                              "host=[::1]\n"
                                              "password = env:HOME_PASSWORD\n"
                                              "tls = true\n"
                                              "cacert = ~/ca.pem\n"
                                              "[pinned]\n"
                                              "host = 127.0.0.1\n"
                                              "pin-sha256 = " +
                                                  CPin +
                                                  "\n"
                                                  "password = keyring\n"
                                                  "[plain]\n"
                                                  "host = h # a comment\n"
                                                  "tls = no\n"
                                                  "user =\n",
                                              CFile);
  ASSERT_EQ(profiles.Profiles().size(), 4u);
  EXPECT_TRUE(profiles.Problems().empty());

  TProfile work;
  work.Name = "work";
  work.Host = "files.example.org";
  work.Port = 9000;
  work.User = "bob";
  // The file says pass/work.txt; the reader puts the folder of CFile in front, so the password
  // file does not depend on the working directory.
  work.Password = {TPasswordSource::TKind::File, "/home/alice/.config/Ostrell/pass/work.txt"};
  // A key the reader has no field for lands in Other, with the comment after its value cut off.
  work.Other = {{"start-folder", "/docs"}};
  EXPECT_EQ(*profiles.Find("work"), work);

  const TProfile& home = *profiles.Find("home");
  // The brackets around an IPv6 address belong to the notation in the file and are stripped from
  // the host.
  EXPECT_EQ(home.Host, "::1");
  // [home] has no port line, so this is the default port.
  EXPECT_EQ(home.Port, 8999);
  EXPECT_EQ(home.User, "");
  // Only the variable's name is stored. Parsing succeeds although the test never sets
  // HOME_PASSWORD.
  EXPECT_EQ(home.Password, (TPasswordSource{TPasswordSource::TKind::Environment, "HOME_PASSWORD"}));
  EXPECT_TRUE(home.Tls);
  // The ~ was replaced by HOME, which is why the test sets that variable before it parses.
  EXPECT_EQ(home.CaFile, "/home/alice/ca.pem");
  EXPECT_EQ(home.Problem, "");

  const TProfile& pinned = *profiles.Find("pinned");
  EXPECT_TRUE(pinned.Tls) << "a pin implies TLS";
  EXPECT_EQ(pinned.PinSha256, CPin);
  EXPECT_EQ(pinned.Password.Kind, TPasswordSource::TKind::Keyring);

  const TProfile& plain = *profiles.Find("plain");
  EXPECT_EQ(plain.Host, "h");
  EXPECT_FALSE(plain.Tls);
  // No password line at all means Prompt; it is not a problem of the profile.
  EXPECT_EQ(plain.Password.Kind, TPasswordSource::TKind::Prompt);
  EXPECT_EQ(profiles.Find("Work"), nullptr) << "profile names are matched as written";
}

// Each case is the body of a single section with one thing wrong. The expected text starts with
// the line number, so the table also pins down which line gets the blame.
TEST(Profiles, AProfileThatCannotBeUsedSaysWhyWithoutRepeatingAPassword) {
  const struct {
    const char* Lines;
    const char* Problem; // the profile's problem, after "servers.ini:"
  } cases[] = {
      {"host = h\npassword = hunter2\n",
       "3: password: the value is not prompt, keyring, file:PATH or env:VARIABLE; a password is "
       "never kept in this file (put it in a file of mode 600 and write file:PATH)"},
      {"host = h\npassword = file:\n", "3: password: the value is not prompt"},
      {"host = h\npassword = env:1ST\n", "3: password: the value is not prompt"},
      {"host = h\nport = 0\n", "3: port: \"0\" is not a port from 1 to 65535"},
      {"host = h\nport = 70000\n", "3: port: \"70000\" is not a port from 1 to 65535"},
      {"host = h\nport = 0x50\n", "3: port: \"0x50\" is not a port from 1 to 65535"},
      {"host = h\ntls = maybe\n", "3: tls: \"maybe\" is not yes or no"},
      {"host = h\npin-sha256 = abc\n", "3: pin-sha256: \"abc\" is not 64 hexadecimal digits"},
      {"host = h\ntls = no\ncacert = /ca.pem\n",
       "3: tls: \"no\" contradicts the cacert or pin-sha256 of the profile"},
      {"host = h\nport = 1\nport = 2\n", "4: port: given twice (first at line 3)"},
      {"host = a b\n", "2: host: \"a b\" is not a host name or address"},
      {"port = 1\n", " [p]: host is required"},
      {"host = h\njust words\n", "3: \"just words\" is not a line like key = value"},
  };
  for (const auto& c : cases) {
    const TProfiles profiles = TProfiles::Parse(std::string("[p]\n") + c.Lines, "servers.ini");
    // A profile with a problem stays in the list, so a caller can show it along with the reason.
    ASSERT_EQ(profiles.Profiles().size(), 1u) << c.Lines;
    const std::string& problem = profiles.Profiles()[0].Problem;
    // rfind with position 0 matches only at the start, which makes this a prefix test: the table
    // may cut a long message short. The missing host has no line to point to, so there " [p]"
    // follows the file name instead of a number.
    EXPECT_EQ(problem.rfind(std::string("servers.ini:") + c.Problem, 0), 0u)
        << c.Lines << "gave: " << problem;
    // Matters for the first case, whose value is a password written straight into the file. Other
    // wrong values, such as port "70000", are quoted in the message; this one must not be.
    EXPECT_EQ(problem.find("hunter2"), std::string::npos) << problem;
  }

  // What stands outside every profile is the file's, and the profiles stay usable.
  const TProfiles stray = TProfiles::Parse("host = x\n[ok]\nhost = h\n[broken\n[twice]\nhost = "
                                           "a\n[twice]\nhost = b\n",
                                           "servers.ini");
  EXPECT_EQ(stray.Problems(),
            (std::vector<std::string>{"servers.ini:1: the key \"host\" stands before any [profile]",
                                      "servers.ini:4: \"[broken\" is not a section header like "
                                      "[name]"}));
  EXPECT_EQ(stray.Find("ok")->Problem, "");
  ASSERT_EQ(stray.Profiles().size(), 3u);
  // Both [twice] sections are kept as entries. The later one, at index 2, carries the problem,
  // with the line of its own header.
  EXPECT_EQ(stray.Profiles()[2].Problem, "servers.ini:7: the profile [twice] is defined twice");
}

// The file as a user wrote it, with comments, a profile the edits do not touch and a key
// of the desktop's own.
const std::string CWritten = "; my servers\n"
                             "[work]\n"
                             "host = files.example.org ; the big one\n"
                             "# the port the admin gave us\n"
                             "port = 9000\n"
                             "tls = true\n"
                             "start-folder = /docs\n"
                             "\n"
                             "; at home\n"
                             "[home]\n"
                             "host = 127.0.0.2\n";

// The steps share one TProfiles object, so each expected text builds on the edits before it. Their
// order cannot be changed without changing the texts.
TEST(Profiles, TheWriterChangesOnlyWhatChangedAndKeepsCommentsAndOtherKeys) {
  TProfiles profiles = TProfiles::Parse(CWritten, CFile);
  // A copy, so that changes to it reach the text only through Put.
  TProfile work = *profiles.Find("work");

  // Put back unchanged: not a byte differs, "true" included.
  ASSERT_EQ(profiles.Put(work), "");
  EXPECT_EQ(profiles.Text(), CWritten);

  work.Port = 9001;
  work.User = "alice";
  work.Other.emplace_back("view", "list");
  ASSERT_EQ(profiles.Put(work), "");
  // A changed value is replaced on its own line. The new keys go after the last key of the section
  // and before the blank line, so they cannot drift into [home]. "tls = true" keeps its spelling
  // because its value did not change.
  EXPECT_EQ(profiles.Text(), "; my servers\n"
                             "[work]\n"
                             "host = files.example.org ; the big one\n"
                             "# the port the admin gave us\n"
                             "port = 9001\n"
                             "tls = true\n"
                             "start-folder = /docs\n"
                             "user = alice\n"
                             "view = list\n"
                             "\n"
                             "; at home\n"
                             "[home]\n"
                             "host = 127.0.0.2\n");

  // Back to the defaults: a key the file spelt out stays, spelt; one it did not goes.
  work.Port = 8999;
  work.User.clear();
  work.Tls = false;
  // Other is taken as the full list: "view" is missing from it now, so Put removes that line.
  work.Other = {{"start-folder", "/docs"}};
  ASSERT_EQ(profiles.Put(work), "");
  EXPECT_EQ(profiles.Text(), "; my servers\n"
                             "[work]\n"
                             "host = files.example.org ; the big one\n"
                             "# the port the admin gave us\n"
                             "port = 8999\n"
                             "tls = no\n"
                             "start-folder = /docs\n"
                             "\n"
                             "; at home\n"
                             "[home]\n"
                             "host = 127.0.0.2\n");
  // Reading the written text again must give the profile that was put, defaults included.
  EXPECT_EQ(*TProfiles::Parse(profiles.Text(), CFile).Find("work"), work);

  // A new profile goes at the end; the comment above [home] stays with it when [work] goes.
  TProfile lab;
  lab.Name = "lab";
  lab.Host = "::1";
  lab.Password = {TPasswordSource::TKind::Environment, "LAB_PASSWORD"};
  // Tls is left false on purpose: a pin implies TLS, and the writer has to spell out "tls = yes"
  // below.
  lab.PinSha256 = CPin;
  ASSERT_EQ(profiles.Put(lab), "");
  ASSERT_TRUE(profiles.Remove("work"));
  EXPECT_FALSE(profiles.Remove("work"));
  ASSERT_EQ(profiles.Rename("home", "house"), "");
  // Removing [work] takes the comment inside the section with it but leaves the one above its
  // header. The new section lists only what differs from the defaults, so [lab] has no port or
  // user line.
  EXPECT_EQ(profiles.Text(), "; my servers\n"
                             "\n"
                             "; at home\n"
                             "[house]\n"
                             "host = 127.0.0.2\n"
                             "\n"
                             "[lab]\n"
                             "host = ::1\n"
                             "password = env:LAB_PASSWORD\n"
                             "tls = yes\n"
                             "pin-sha256 = " +
                                 CPin + "\n");
  // The stored profile has TLS on because of the pin, so the expected one must be adjusted before
  // the comparison.
  lab.Tls = true;
  EXPECT_EQ(*profiles.Find("lab"), lab);
}

// The values refused here would come back from the file changed or not at all: "bob ;x" would lose
// its end to a comment, " bob" its leading space, and "x\ny" would break into two lines.
TEST(Profiles, TheWriterRefusesWhatTheFileCouldNotReadBack) {
  TProfiles profiles = TProfiles::Parse(CWritten, CFile);
  const std::string before = profiles.Text();
  // Starts from a profile that is valid as it stands and applies one change, so a refusal can only
  // come from that change.
  const auto with = [](auto AChange) {
    TProfile profile;
    profile.Name = "new";
    profile.Host = "h";
    AChange(profile);
    return profile;
  };
  const struct {
    TProfile Profile;
    const char* Why;
  } cases[] = {
      {with([](TProfile& A) { A.Name = "a:b"; }), "\"a:b\" cannot name a profile"},
      {with([](TProfile& A) { A.Name = "x]"; }), "\"x]\" cannot name a profile"},
      {with([](TProfile& A) { A.Name = " x"; }), "\" x\" cannot name a profile"},
      {with([](TProfile& A) { A.Name.clear(); }), "a profile needs a name"},
      {with([](TProfile& A) { A.Host.clear(); }), "host is required"},
      {with([](TProfile& A) { A.Host = "a b"; }), "host: \"a b\" is not a host name"},
      {with([](TProfile& A) { A.User = "x\ny"; }), "user: a value cannot hold a control"},
      {with([](TProfile& A) { A.User = "bob ;x"; }), "user: a value cannot hold \";\""},
      {with([](TProfile& A) { A.User = " bob"; }), "user: a value cannot start or end"},
      {with([](TProfile& A) {
         // The reader treats " #" as the start of a comment, so this path would come back as "/p".
         A.Password = {TPasswordSource::TKind::File, "/p #1"};
       }),
       "password: a value cannot hold"},
      {with([](TProfile& A) {
         A.Password = {TPasswordSource::TKind::Environment, "A-B"};
       }),
       "password: the value is not prompt"},
      {with([](TProfile& A) {
         // Keys are matched without regard to case, so "Host" would collide with the profile's own
         // host key.
         A.Other = {{"Host", "x"}};
       }),
       "\"Host\" is a key of the profile"},
      {with([](TProfile& A) {
         A.Other = {{"a=b", "x"}};
       }),
       "\"a=b\" cannot be a key"},
  };
  // The expected reasons are beginnings of the messages, compared as prefixes.
  for (const auto& c : cases) {
    const std::string why = profiles.Put(c.Profile);
    EXPECT_EQ(why.rfind(c.Why, 0), 0u) << why;
  }
  EXPECT_EQ(profiles.Text(), before) << "a refused profile changes nothing";
  EXPECT_EQ(profiles.Rename("work", "home"), "a profile [home] exists already");
  EXPECT_EQ(profiles.Rename("none", "x"), "there is no profile [none]");
}

// Runs on real files in a scratch directory: first a save where neither file nor folder exists,
// then a save through a symbolic link, and last a path that cannot be read.
TEST(Profiles, SavingReplacesTheFileInOneStepAndKeepsItsModeAndLink) {
  const TTempDir dir;
  const fs::path folder = dir.Path() / "config" / "Ostrell";
  const std::string file = (folder / "servers.ini").string();
  TProfiles profiles = TProfiles::Load(file);
  EXPECT_EQ(profiles.Error(), "") << "a missing file is an empty one";
  TProfile profile;
  profile.Name = "work";
  profile.Host = "h";
  ASSERT_EQ(profiles.Put(profile), "");
  // Save also has to create the two missing folders, config and Ostrell.
  ASSERT_EQ(profiles.Save(), "");
  EXPECT_EQ(ReadFile(file), "[work]\nhost = h\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0600u) << "a new file is the user's alone";
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // An existing file keeps its mode; a link stays a link to the file it names.
  const fs::path kept = dir.Path() / "dotfiles-servers.ini";
  WriteFile(kept, CWritten);
  // Mode 0640 differs from the 0600 of a new file, so the check after the save can tell a kept
  // mode from a fresh one.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The plain file from the first save must go, since create_symlink fails if the path exists.
  fs::remove(file);
  fs::create_symlink(kept, file);
  TProfiles linked = TProfiles::Load(file);
  profile.Host = "other";
  ASSERT_EQ(linked.Put(profile), "");
  ASSERT_EQ(linked.Save(), "");
  // Renaming a new file over the link itself would have left a plain file here.
  EXPECT_TRUE(fs::is_symlink(file));
  // Loaded through the target's own path, which shows that the new host reached the file behind
  // the link.
  EXPECT_EQ(TProfiles::Load(kept.string()).Find("work")->Host, "other");
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // No temporary file is left beside either.
  size_t entries = 0;
  // Counts what lies beside the config folder. Only the link's target should be there, so a
  // leftover temporary file would make it 2.
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    entries += entry.path().filename() == "config" ? 0 : 1;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A file that cannot be read is an error, not an empty list.
  fs::remove(file);
  // A directory in the file's place fails to read even for root, whom permission bits would not
  // stop.
  fs::create_directory(file);
  EXPECT_NE(TProfiles::Load(file).Error(), "");
}

TEST(Profiles, TheFileIsFoundWhereTheOtherSettingsAre) {
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may no longer hold the old value once setenv has
  // changed the variable.
  const std::string xdg = savedXdg ? savedXdg : "";
  ::setenv("HOME", "/home/alice", 1);
  ::setenv("XDG_CONFIG_HOME", "/etc/xdg-alice", 1);
  EXPECT_EQ(ProfilesFile(), "/etc/xdg-alice/Ostrell/servers.ini");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under HOME, just as
  // when the variable is unset.
  EXPECT_EQ(ProfilesFile(), "/home/alice/.config/Ostrell/servers.ini");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(ProfilesFile(), "/home/alice/.config/Ostrell/servers.ini");
  // If the variable was not set before the test, it stays unset, which is how the test found it.
  if (savedXdg) {
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  }
  EXPECT_FALSE(LoginName().empty());
}

} // namespace
} // namespace ostrell
