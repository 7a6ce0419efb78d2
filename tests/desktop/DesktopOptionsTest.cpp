/*
 * Checks the command-line parser, the stored settings and the dialog that edits them, without a
 * server. The settings tests open a QSettings object on an INI file in a temporary folder and wrap
 * it in TDesktopSettings, so raw values can be planted through the one and the checked results
 * read through the other. The wrapper refers to that object, which therefore has to outlive it.
 * Unusable input is expected to come back as an error text or as a default.
 */
#include "desktop/DesktopOptions.h"

#include "desktop/DesktopSettings.h"
#include "desktop/SettingsDialog.h"
#include "support/TestFiles.h"

#include <QComboBox>
#include <QDir>
#include <QSpinBox>
#include <gtest/gtest.h>

namespace ostrell {
namespace {

// The blank goes in front of a word once there is text, so {"--port", "0"} gives "--port 0" and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& AWords) {
  std::string text;
  for (const std::string& word : AWords) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

TEST(DesktopOptions, TheCommandLineGivesTheAccountAndRefusesWhatItCannotUse) {
  // Both ways of giving a value are mixed, "--port=2121" and "--server" followed by its value, and
  // the server's value has blanks around it that must be gone afterwards.
  const TDesktopOptions all = ParseDesktopOptions(
      {"--server", " files.example ", "--port=2121", "--user", "ann", "--connect", "--local-dir",
       "/tmp", "--remote-dir", "/a/b", "--settings", "/x.ini"});
  ASSERT_EQ(all.Error, "");
  EXPECT_EQ(all.Server, "files.example");
  EXPECT_EQ(all.Port, 2121);
  EXPECT_EQ(all.User, "ann");
  EXPECT_TRUE(all.Connect);
  EXPECT_EQ(all.LocalDir, "/tmp");
  EXPECT_EQ(all.RemoteDir, "/a/b");
  EXPECT_EQ(all.SettingsFile, "/x.ini");
  EXPECT_TRUE(ParseDesktopOptions({"-h"}).Help);

  // The texts are compared whole, so new wording in the parser has to be repeated here. The ports
  // lie just below the range (0), above it (70000) and in a word that merely starts with digits
  // (12x). A flag takes no value, which is why "--connect=yes" counts as unknown.
  const struct {
    std::vector<std::string> Arguments;
    const char* Error;
  } refused[] = {
      {{"--port", "0"}, "--port: \"0\" is no port (1..65535)"},
      {{"--port", "70000"}, "--port: \"70000\" is no port (1..65535)"},
      {{"--port", "12x"}, "--port: \"12x\" is no port (1..65535)"},
      {{"--server"}, "--server needs a value"},
      {{"--password", "x"}, "unknown option \"--password\""}, // never on a command line
      {{"--connect", "--server", "h"}, "--connect needs --server and --user"},
      {{"--connect=yes"}, "unknown option \"--connect=yes\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(Joined(c.Arguments));
    EXPECT_EQ(ParseDesktopOptions(c.Arguments).Error, c.Error);
  }
}

TEST(DesktopSettings, RecentServersAreNewestFirstOnePerAccountAndBounded) {
  test::TTempDir dir;
  QSettings qt(QString::fromStdString(dir / "s.ini"), QSettings::IniFormat);
  TDesktopSettings settings(qt);
  EXPECT_TRUE(settings.Recent().empty());
  // Three more than fit: the h12 expected below means that i ends at 12 and the limit is 10, so
  // h0, h1 and h2 drop out.
  for (int i = 0; i < TDesktopSettings::CIMaxRecent + 3; ++i) {
    settings.AddRecent({QStringLiteral("h%1").arg(i), 8999, "u", false});
  }
  settings.AddRecent({"h5", 8999, "u", true}); // again: moves up, not in twice
  std::vector<TRecentServer> recent = settings.Recent();
  ASSERT_EQ(recent.size(), static_cast<size_t>(TDesktopSettings::CIMaxRecent));
  // The last field is true now although the first h5 was added with false: it is no part of what
  // identifies an account, and the later value wins.
  EXPECT_EQ(recent[0], (TRecentServer{"h5", 8999, "u", true}));
  EXPECT_EQ(recent[1].Host, "h12");
  EXPECT_EQ(
      std::count_if(recent.begin(), recent.end(), [](const auto& A) { return A.Host == "h5"; }), 1);
  // Another port or user is another account.
  settings.AddRecent({"h5", 21, "u", false});
  settings.AddRecent({"h5", 21, "v", false});
  // The two additions went in front, which moved the first h5 account from index 0 to index 2.
  EXPECT_EQ(settings.Recent()[2], (TRecentServer{"h5", 8999, "u", true}));
  settings.RemoveRecent({"h5", 21, "v", false});
  EXPECT_EQ(settings.Recent()[0], (TRecentServer{"h5", 21, "u", false}));
}

TEST(DesktopSettings, HandEditedValuesThatCannotWorkFallBack) {
  test::TTempDir dir;
  // Of the three recent entries the second has an empty host and the third a port above 65535, so
  // one survives. The file is written before QSettings opens it.
  test::WriteFile(dir / "s.ini", "[Network]\nConnectTimeoutMS=0\nReadTimeoutMS=abc\n"
                                 "[Recent]\nsize=3\n1\\Host=ok\n1\\Port=21\n1\\User=u\n"
                                 "2\\Host=\n2\\Port=21\n3\\Host=bad\n3\\Port=99999\n"
                                 "[Local]\nPath=/no/such/dir\n");
  QSettings qt(QString::fromStdString(dir / "s.ini"), QSettings::IniFormat);
  TDesktopSettings settings(qt);
  EXPECT_EQ(settings.ConnectTimeoutMS(), TDesktopSettings::CIDefaultConnectTimeoutMS);
  EXPECT_EQ(settings.ReadTimeoutMS(), TDesktopSettings::CIDefaultReadTimeoutMS);
  EXPECT_EQ(settings.Recent(), (std::vector<TRecentServer>{{"ok", 21, "u", false}}));
  EXPECT_EQ(settings.LocalPath(), QDir::homePath());
  // Set behind the wrapper's back and seen at once: the wrapper looks the value up when asked and
  // keeps no copy from its construction.
  qt.setValue("Network/ReadTimeoutMS", 1500);
  EXPECT_EQ(settings.ReadTimeoutMS(), 1500u);
}

TEST(DesktopSettings, TransferChoicesReadBackAndHandEditedOnesOutsideTheirRangeFallBack) {
  test::TTempDir dir;
  QSettings qt(QString::fromStdString(dir / "s.ini"), QSettings::IniFormat);
  TDesktopSettings settings(qt);
  EXPECT_EQ(settings.Parallel(), 4);
  EXPECT_EQ(settings.AttemptCount(), 3);
  EXPECT_EQ(settings.AttemptIntervalMS(), 15000);
  EXPECT_EQ(settings.ExistingFiles(), TExistingFiles::Ask);
  EXPECT_FALSE(settings.MessageLogShown());
  // A row sets one key and lists all four results, so a bad value is seen to fall back by itself
  // without disturbing the others. For example 64 is taken as it is, while 65 and 0 both give 4.
  const struct {
    const char* Key;
    const char* Value;
    int Parallel, Attempts, Pause;
    TExistingFiles Existing;
  } cases[] = {
      {"Transfers/Parallel", "64", 64, 3, 15000, TExistingFiles::Ask},
      {"Transfers/Parallel", "65", 4, 3, 15000, TExistingFiles::Ask},
      {"Transfers/Parallel", "0", 4, 3, 15000, TExistingFiles::Ask},
      {"Transfers/AttemptCount", "1", 4, 1, 15000, TExistingFiles::Ask},
      {"Transfers/AttemptCount", "many", 4, 3, 15000, TExistingFiles::Ask},
      {"Transfers/AttemptIntervalMS", "0", 4, 3, 0, TExistingFiles::Ask},
      {"Transfers/AttemptIntervalMS", "60001", 4, 3, 15000, TExistingFiles::Ask},
      {"Transfers/Existing", " Overwrite ", 4, 3, 15000, TExistingFiles::Overwrite},
      {"Transfers/Existing", "skip", 4, 3, 15000, TExistingFiles::Skip},
      // Nothing is replaced unasked unless the file says so in a word it knows.
      {"Transfers/Existing", "yes", 4, 3, 15000, TExistingFiles::Ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + "=" + c.Value);
    // Drops the key of the previous row, which would otherwise still count in this one.
    qt.clear();
    qt.setValue(c.Key, c.Value);
    EXPECT_EQ(settings.Parallel(), c.Parallel);
    EXPECT_EQ(settings.AttemptCount(), c.Attempts);
    EXPECT_EQ(settings.AttemptIntervalMS(), c.Pause);
    EXPECT_EQ(settings.ExistingFiles(), c.Existing);
  }
  qt.clear();
  settings.SetTransfers(8, 5, 2000);
  settings.SetExistingFiles(TExistingFiles::Skip);
  // The file is read directly below, so the values have to leave the memory of QSettings first.
  settings.Sync();
  const std::string file = test::ReadFile(dir / "s.ini");
  EXPECT_NE(file.find("Parallel=8"), std::string::npos) << file;
  EXPECT_NE(file.find("Existing=skip"), std::string::npos) << file;
  EXPECT_EQ(settings.AttemptCount(), 5);
}

TEST(SettingsDialog, ShowsTheSettingsAndOkWritesWhatItsFieldsHold) {
  test::TTempDir dir;
  QSettings qt(QString::fromStdString(dir / "s.ini"), QSettings::IniFormat);
  TDesktopSettings settings(qt);
  settings.SetTimeouts(1500, 30000);
  TSettingsDialog dialog(settings);
  // Goes by the accessible name, so the test does not depend on the dialog's layout.
  const auto spin = [&](const char* AName) {
    for (QSpinBox* box : dialog.findChildren<QSpinBox*>()) {
      if (box->accessibleName() == AName) {
        return box;
      }
    }
    ADD_FAILURE() << "no field " << AName;
    return static_cast<QSpinBox*>(nullptr);
  };
  EXPECT_EQ(spin("Transfers at once")->value(), 4);
  EXPECT_EQ(spin("Connect time-out")->value(), 2); // whole seconds, rounded up
  EXPECT_EQ(spin("Read time-out")->value(), 30);
  spin("Transfers at once")->setValue(16);
  spin("Attempts")->setValue(5);
  spin("Pause between attempts")->setValue(2);
  spin("Read time-out")->setValue(90);
  auto* existing = dialog.findChild<QComboBox*>();
  ASSERT_NE(existing, nullptr);
  // Index 1 has to be Overwrite, as the last check shows; another order of the entries breaks
  // this.
  existing->setCurrentIndex(1);
  dialog.accept();
  EXPECT_EQ(settings.Parallel(), 16);
  EXPECT_EQ(settings.AttemptCount(), 5);
  EXPECT_EQ(settings.AttemptIntervalMS(), 2000);
  // Nobody touched this field, yet 1500 became 2000: accepting writes back the 2 whole seconds
  // that the field showed.
  EXPECT_EQ(settings.ConnectTimeoutMS(), 2000u);
  EXPECT_EQ(settings.ReadTimeoutMS(), 90000u);
  EXPECT_EQ(settings.ExistingFiles(), TExistingFiles::Overwrite);
}

TEST(DesktopSettings, TheDefaultFileIsTheOneQSettingsUsedAndTheHelpNamesIt) {
  // Users' files made by earlier versions stay where they are.
  const QSettings before(QSettings::IniFormat, QSettings::UserScope, "Ostrell", "ostrell-desktop");
  // QSettings works out the path itself, so the check holds for whatever configuration folder the
  // run has.
  EXPECT_EQ(DefaultSettingsFile(), before.fileName());
  EXPECT_TRUE(DefaultSettingsFile().endsWith("/Ostrell/ostrell-desktop.ini"))
      << DefaultSettingsFile().toStdString();
  EXPECT_TRUE(DesktopHelpText().contains("~/.config/Ostrell/ostrell-desktop.ini"));
  // On Unix ".conf" is the ending of the native QSettings format, not of the INI format used here.
  EXPECT_FALSE(DesktopHelpText().contains("ostrell-desktop.conf"));
}

} // namespace
} // namespace ostrell
