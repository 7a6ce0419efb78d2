// The site manager over the profiles file that ostrell-cli reads: what it shows of a file
// written by hand, what it writes back (read again with the library's reader, as the CLI
// reads it), what it keeps, and where a password goes.
#include "desktop/SiteManager.h"

#include "desktop/DesktopTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrell {
namespace {

namespace fs = std::filesystem;

const std::string CPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class SiteManagerTest : public ::testing::Test {
protected:
  template <typename T> T* Named(TSiteManager& ADialog, const char* AName) {
    T* widget = test::FindByName<T>(ADialog, QString::fromLatin1(AName));
    EXPECT_NE(widget, nullptr) << "no widget named " << AName;
    return widget;
  }
  QStringList Sites(TSiteManager& ADialog) {
    QStringList names;
    auto* list = Named<QListWidget>(ADialog, "Sites");
    for (int i = 0; i < list->count(); ++i) {
      names << list->item(i)->text();
    }
    return names;
  }

  test::TTempDir FDir;
  std::string FFile = FDir / "servers.ini";
  test::TMemoryPasswordStore FStore;
  test::TScriptedPrompts FPrompts;
};

TEST_F(SiteManagerTest, AFileWrittenByHandShowsAndWhatTheDialogWritesTheCliReadsAlike) {
  test::WriteFile(FFile, "; my servers\n"
                         "[work]\n"
                         "host = files.example.org   ; the office\n"
                         "port = 9000\n"
                         "user = bob\n"
                         "password = env:WORK_PASSWORD\n"
                         "start-folder = /docs\n"
                         "\n"
                         "[old]\n"
                         "host = old.example.org\n");
  TSiteManager dialog(FFile, FStore, FPrompts);
  EXPECT_EQ(Sites(dialog), (QStringList{"work", "old"}));
  // The first site in the form, as the file has it.
  EXPECT_EQ(Named<QLineEdit>(dialog, "Site host")->text(), "files.example.org");
  EXPECT_EQ(Named<QSpinBox>(dialog, "Site port")->value(), 9000);
  EXPECT_EQ(Named<QLineEdit>(dialog, "Site user")->text(), "bob");
  EXPECT_EQ(Named<QComboBox>(dialog, "Password from")->currentIndex(),
            static_cast<int>(TPasswordSource::TKind::Environment));
  EXPECT_EQ(Named<QLineEdit>(dialog, "Password file or variable")->text(), "WORK_PASSWORD");

  // Edited: TLS with a pinned key, the password from a file.
  Named<QLineEdit>(dialog, "Site host")->setText("files2.example.org");
  Named<QComboBox>(dialog, "Password from")
      ->setCurrentIndex(static_cast<int>(TPasswordSource::TKind::File));
  Named<QLineEdit>(dialog, "Password file or variable")
      ->setText(QString::fromStdString(FDir / "work.pass"));
  Named<QCheckBox>(dialog, "TLS")->setChecked(true);
  Named<QLineEdit>(dialog, "Pinned key")->setText(QString::fromStdString(CPin));
  // Duplicated, then the copy renamed and moved elsewhere; a new one; the old one removed.
  dialog.Duplicate();
  EXPECT_EQ(Sites(dialog), (QStringList{"work", "old", "work copy"}));
  Named<QLineEdit>(dialog, "Site name")->setText("home");
  Named<QLineEdit>(dialog, "Site host")->setText("192.0.2.7");
  Named<QCheckBox>(dialog, "TLS")->setChecked(false);
  dialog.New();
  Named<QLineEdit>(dialog, "Site host")->setText("nas.local");
  Named<QComboBox>(dialog, "Password from")
      ->setCurrentIndex(static_cast<int>(TPasswordSource::TKind::Keyring));
  ASSERT_TRUE(dialog.Select("old"));
  FPrompts.Confirms = {true};
  dialog.Remove();
  EXPECT_EQ(Sites(dialog), (QStringList{"work", "home", "new site"}));
  ASSERT_EQ(dialog.Save(), "");

  // Read as ostrell-cli reads it.
  const TProfiles read = TProfiles::Load(FFile);
  ASSERT_EQ(read.Error(), "");
  ASSERT_EQ(read.Profiles().size(), 3u);
  TProfile work;
  work.Name = "work";
  work.Host = "files2.example.org";
  work.Port = 9000;
  work.User = "bob";
  work.Password = {TPasswordSource::TKind::File, FDir / "work.pass"};
  work.Tls = true;
  work.PinSha256 = CPin;
  work.Other = {{"start-folder", "/docs"}}; // a key the dialog does not know stays
  EXPECT_EQ(*read.Find("work"), work);
  TProfile home = work;
  home.Name = "home";
  home.Host = "192.0.2.7";
  home.Tls = false;
  home.PinSha256.clear();
  EXPECT_EQ(*read.Find("home"), home);
  const TProfile& added = *read.Find("new site");
  EXPECT_EQ(added.Host, "nas.local");
  EXPECT_EQ(added.Password.Kind, TPasswordSource::TKind::Keyring);
  EXPECT_EQ(added.Problem, "");
  // The comment and the line's own comment stay where they were.
  const std::string text = test::ReadFile(FFile);
  EXPECT_EQ(text.rfind("; my servers\n[work]\n", 0), 0u) << text;
  EXPECT_EQ(text.find("old.example.org"), std::string::npos) << text;
}

TEST_F(SiteManagerTest, APasswordTypedToKeepGoesToTheKeyringAndTheFileSaysOnlyWhere) {
  TSiteManager dialog(FFile, FStore, FPrompts);
  EXPECT_TRUE(Sites(dialog).isEmpty());
  dialog.New();
  Named<QLineEdit>(dialog, "Site name")->setText("box");
  Named<QLineEdit>(dialog, "Site host")->setText("box.example.org");
  Named<QLineEdit>(dialog, "Site user")->setText("ann");
  Named<QComboBox>(dialog, "Password from")
      ->setCurrentIndex(static_cast<int>(TPasswordSource::TKind::Keyring));
  Named<QLineEdit>(dialog, "Password to keep")->setText("s3cret word");
  ASSERT_EQ(dialog.Save(), "");
  EXPECT_EQ(FStore.Passwords[PasswordKey("ann", "box.example.org", 8999)], "s3cret word");
  const std::string text = test::ReadFile(FFile);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("password = keyring"), std::string::npos) << text;
  EXPECT_EQ(Named<QLineEdit>(dialog, "Password to keep")->text(), ""); // not held in the form
  struct stat info {};
  ASSERT_EQ(::stat(FFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SiteManagerTest, WhatTheFileCannotHoldIsRefusedAndUnsavedChangesAreNotLostUnasked) {
  const std::string written = "[a]\nhost = a.example\n[broken]\nhost = b\nport = 0\n";
  test::WriteFile(FFile, written);
  {
    TSiteManager dialog(FFile, FStore, FPrompts);
    // A site that cannot be used says why; looked at, it stays as it is written.
    ASSERT_TRUE(dialog.Select("broken"));
    EXPECT_TRUE(Named<QLabel>(dialog, "Site problem")->text().contains("port"))
        << Named<QLabel>(dialog, "Site problem")->text().toStdString();
    ASSERT_TRUE(dialog.Select("a"));
    for (const char* name : {"x:y", "", "broken", "[z]"}) {
      SCOPED_TRACE(name);
      Named<QLineEdit>(dialog, "Site name")->setText(name);
      EXPECT_NE(dialog.Apply(), "");
      EXPECT_TRUE(dialog.Message().startsWith("Not taken: ")) << dialog.Message().toStdString();
      EXPECT_EQ(Sites(dialog), (QStringList{"a", "broken"}));
    }
    Named<QLineEdit>(dialog, "Site name")->setText("a");
    Named<QLineEdit>(dialog, "Site host")->setText("changed.example");
    // Closing asks first; no leaves the file as it was.
    FPrompts.Confirms = {false};
    dialog.reject();
    ASSERT_EQ(FPrompts.Asked.size(), 1u);
    EXPECT_TRUE(FPrompts.Asked[0].startsWith("Save the changes to "))
        << FPrompts.Asked[0].toStdString();
  }
  EXPECT_EQ(test::ReadFile(FFile), written);

  // Connect saves, then hands the site over.
  TSiteManager again(FFile, FStore, FPrompts);
  TProfile asked;
  QObject::connect(&again, &TSiteManager::ConnectRequested,
                   [&](const TProfile& AProfile) { asked = AProfile; });
  ASSERT_TRUE(again.Select("a"));
  Named<QLineEdit>(again, "Site user")->setText("zed");
  again.ConnectToSite();
  EXPECT_EQ(asked.Name, "a");
  EXPECT_EQ(asked.User, "zed");
  EXPECT_EQ(TProfiles::Load(FFile).Find("a")->User, "zed");
  EXPECT_NE(test::ReadFile(FFile).find("port = 0"), std::string::npos); // the other untouched
  // The broken one is not connected to.
  asked = {};
  ASSERT_TRUE(again.Select("broken"));
  again.ConnectToSite();
  EXPECT_EQ(asked.Name, "");
  EXPECT_TRUE(again.Message().startsWith("Not connected: ")) << again.Message().toStdString();
}

TEST_F(SiteManagerTest, AFileThatCannotBeReadSaysWhyAndIsNeverWrittenOver) {
  // Too large to be a profiles file: the reader refuses it, and nothing may replace it.
  const std::string written = "[keep]\nhost = h\n; " + std::string(1 << 20, 'x') + "\n";
  test::WriteFile(FFile, written);
  TSiteManager dialog(FFile, FStore, FPrompts);
  EXPECT_TRUE(dialog.Message().contains("larger than 1 MiB")) << dialog.Message().toStdString();
  dialog.New();
  EXPECT_TRUE(Sites(dialog).isEmpty());
  EXPECT_NE(dialog.Save(), "");
  EXPECT_TRUE(dialog.Message().startsWith("Not saved: ")) << dialog.Message().toStdString();
  EXPECT_TRUE(test::ReadFile(FFile) == written);
}

} // namespace
} // namespace ostrell
