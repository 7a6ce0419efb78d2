#include "desktop/DesktopOptions.h"

#include "desktop/DesktopSettings.h"
#include "support/TestFiles.h"

#include <QDir>
#include <gtest/gtest.h>

namespace ostrell {
namespace {

std::string Joined(const std::vector<std::string>& AWords) {
  std::string text;
  for (const std::string& word : AWords) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

TEST(DesktopOptions, TheCommandLineGivesTheAccountAndRefusesWhatItCannotUse) {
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
  for (int i = 0; i < TDesktopSettings::CIMaxRecent + 3; ++i) {
    settings.AddRecent({QStringLiteral("h%1").arg(i), 8999, "u", false});
  }
  settings.AddRecent({"h5", 8999, "u", true}); // again: moves up, not in twice
  std::vector<TRecentServer> recent = settings.Recent();
  ASSERT_EQ(recent.size(), static_cast<size_t>(TDesktopSettings::CIMaxRecent));
  EXPECT_EQ(recent[0], (TRecentServer{"h5", 8999, "u", true}));
  EXPECT_EQ(recent[1].Host, "h12");
  EXPECT_EQ(
      std::count_if(recent.begin(), recent.end(), [](const auto& A) { return A.Host == "h5"; }), 1);
  // Another port or user is another account.
  settings.AddRecent({"h5", 21, "u", false});
  settings.AddRecent({"h5", 21, "v", false});
  EXPECT_EQ(settings.Recent()[2], (TRecentServer{"h5", 8999, "u", true}));
  settings.RemoveRecent({"h5", 21, "v", false});
  EXPECT_EQ(settings.Recent()[0], (TRecentServer{"h5", 21, "u", false}));
}

TEST(DesktopSettings, HandEditedValuesThatCannotWorkFallBack) {
  test::TTempDir dir;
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
  qt.setValue("Network/ReadTimeoutMS", 1500);
  EXPECT_EQ(settings.ReadTimeoutMS(), 1500u);
}

TEST(DesktopSettings, TheDefaultFileIsTheOneQSettingsUsedAndTheHelpNamesIt) {
  // Users' files made by earlier versions stay where they are.
  const QSettings before(QSettings::IniFormat, QSettings::UserScope, "Ostrell", "ostrell-desktop");
  EXPECT_EQ(DefaultSettingsFile(), before.fileName());
  EXPECT_TRUE(DefaultSettingsFile().endsWith("/Ostrell/ostrell-desktop.ini"))
      << DefaultSettingsFile().toStdString();
  EXPECT_TRUE(DesktopHelpText().contains("~/.config/Ostrell/ostrell-desktop.ini"));
  EXPECT_FALSE(DesktopHelpText().contains("ostrell-desktop.conf"));
}

} // namespace
} // namespace ostrell
