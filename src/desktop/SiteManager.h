#pragma once

#include "ostrell/jobs/Profiles.h"

#include <QDialog>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace ostrell {

class IPasswordStore;
class IPrompts;

// The site manager: the named servers of the profiles file that ostrell-cli reads too
// (servers.ini), read and written with the library's own reader and writer, so that both
// programs read one file alike and what the dialog does not change (comments, other keys,
// other sites) stays as it was. Add, edit, duplicate, remove, connect.
//
// A password is never written to the file: a site names where it comes from (asked each
// time, the desktop's keyring, a file, an environment variable). One the user types here to
// keep goes to the keyring only, under the account's key.
class TSiteManager final : public QDialog {
  Q_OBJECT

public:
  TSiteManager(std::string AFile, IPasswordStore& AStore, IPrompts& APrompts,
               QWidget* AParent = nullptr);

  // The sites as the dialog holds them, its edits included.
  const TProfiles& Profiles() const { return FProfiles; }
  // Shows the site named AName in the form; false when there is none.
  bool Select(const std::string& AName);
  // Takes the form into the site it shows; why it cannot, or "" (shown in the dialog too).
  std::string Apply();
  // Apply, then write the file; why it failed, or "".
  std::string Save();
  void New();
  void Duplicate();
  // After a question.
  void Remove();
  // Save, then the window connects to the site shown.
  void ConnectToSite();
  QString Message() const;

  void reject() override;

signals:
  void ConnectRequested(const ostrell::TProfile& AProfile);

private:
  void Fill();
  void ShowSite(const TProfile* AProfile);
  void ShowMessage(const QString& AText);
  void UpdateFields();
  // Puts ASite in as a new site and shows it; false, with AFailed and the reason shown, when
  // the file cannot hold it.
  bool Add(const TProfile& ASite, const char* AFailed);
  // The name of a site that does not exist yet, from ABase.
  std::string FreeName(const std::string& ABase) const;

  std::string FFile;
  IPasswordStore& FStore;
  IPrompts& FPrompts;
  TProfiles FProfiles;
  std::string FShown;    // the site the form shows; empty: none
  bool FChanged = false; // the sites differ from the file
  bool FEdited = false;  // the form differs from the site it shows
  bool FFilling = false;

  QListWidget* FList;
  QLineEdit* FName;
  QLineEdit* FHost;
  QSpinBox* FPort;
  QLineEdit* FUser;
  QComboBox* FPasswordFrom;
  QLineEdit* FPasswordWhere;
  QLineEdit* FKeepPassword;
  QCheckBox* FTls;
  QLineEdit* FCaFile;
  QLineEdit* FPin;
  QLabel* FProblem;
  QLabel* FMessage;
  QPushButton* FConnect;
};

} // namespace ostrell
