/*
 * Lets the user edit named servers in a form beside a list, and keeps the form, the list and the
 * sites in memory in step. Edits travel from the form through Apply into FProfiles, and from there
 * to disk through Save; ShowSite carries a site the other way, into the form. FShown names the
 * site the form belongs to, FEdited marks a form that differs from it, and FChanged marks sites
 * that differ from the file. Whatever is about to load another site into the form calls Apply
 * first, except Remove, since ShowSite overwrites the fields.
 */
#include "desktop/SiteManager.h"

#include "desktop/PasswordStore.h"
#include "desktop/Prompts.h"
#include "desktop/RemoteSession.h"
#include "desktop/ShownName.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrell {

namespace {

QLineEdit* Field(const QString& AName, QWidget* AParent) {
  auto* field = new QLineEdit(AParent);
  field->setAccessibleName(AName);
  return field;
}

QPushButton* Button(const QString& AText, const QString& AName, QWidget* AParent) {
  auto* button = new QPushButton(AText, AParent);
  button->setAccessibleName(AName);
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter in a text field
  // could then press one of them, Remove for instance.
  button->setAutoDefault(false);
  return button;
}

} // namespace

// FProfiles loads from FFile and not from AFile, which has been moved from by then. This relies on
// FFile being declared before FProfiles in the class, as members are initialised in that order.
TSiteManager::TSiteManager(std::string AFile, IPasswordStore& AStore, IPrompts& APrompts,
                           QWidget* AParent)
    : QDialog(AParent), FFile(std::move(AFile)), FStore(AStore), FPrompts(APrompts),
      FProfiles(TProfiles::Load(FFile)), FList(new QListWidget(this)),
      FName(Field(QStringLiteral("Site name"), this)),
      FHost(Field(QStringLiteral("Site host"), this)), FPort(new QSpinBox(this)),
      FUser(Field(QStringLiteral("Site user"), this)), FPasswordFrom(new QComboBox(this)),
      FPasswordWhere(Field(QStringLiteral("Password file or variable"), this)),
      FKeepPassword(Field(QStringLiteral("Password to keep"), this)),
      FTls(new QCheckBox(QStringLiteral("Connect over &TLS"), this)),
      FCaFile(Field(QStringLiteral("CA file"), this)),
      FPin(Field(QStringLiteral("Pinned key"), this)), FProblem(new QLabel(this)),
      FMessage(new QLabel(this)),
      FConnect(Button(QStringLiteral("&Connect"), QStringLiteral("Connect to the site"), this)) {
  setWindowTitle(QStringLiteral("Sites"));
  setAccessibleName(QStringLiteral("Site manager"));

  FList->setAccessibleName(QStringLiteral("Sites"));
  FList->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * 14);
  // Runs for a user's click and for Select alike. FFilling silences it while Fill or ShowSite move
  // the selection themselves, and the test against FShown stops a reload that would discard edits
  // of the site already shown.
  connect(FList, &QListWidget::currentTextChanged, this, [this](const QString& AName) {
    if (FFilling || AName.toStdString() == FShown) {
      return;
    }
    // The edits of the site left go with it; one that cannot be kept keeps the form there.
    if (!Apply().empty()) {
      // Apply refused the edits, so the selection goes back to the site they belong to and the
      // list and the form still agree.
      FFilling = true;
      const QList<QListWidgetItem*> shown =
          FList->findItems(QString::fromStdString(FShown), Qt::MatchExactly);
      if (!shown.isEmpty()) {
        FList->setCurrentItem(shown.front());
      }
      FFilling = false;
      return;
    }
    // Looked up only now, since Apply may have changed the sites. Where it took edits it also
    // rebuilt the list with the old site selected, and ShowSite moves the selection on to the new
    // one.
    ShowSite(FProfiles.Find(AName.toStdString()));
  });
  // Connects to FShown, the site in the form, whichever item was activated; the handler above has
  // brought the two together when the selection moved.
  connect(FList, &QListWidget::itemActivated, this, [this] { ConnectToSite(); });

  // The spin box clamps what it is given: a site with port 0 shows as 1. The 0 stays in FProfiles
  // until some field is edited, and then Apply takes the 1.
  FPort->setRange(1, 65535);
  FPort->setAccessibleName(QStringLiteral("Site port"));
  FUser->setPlaceholderText(QString::fromStdString(LoginName()));
  FUser->setToolTip(QStringLiteral("Empty: your login name"));
  FPasswordFrom->setAccessibleName(QStringLiteral("Password from"));
  // In the order of TPasswordSource::TKind.
  FPasswordFrom->addItems({QStringLiteral("Asked each time"),
                           QStringLiteral("The desktop's keyring"), QStringLiteral("A file"),
                           QStringLiteral("An environment variable")});
  connect(FPasswordFrom, &QComboBox::currentIndexChanged, this, &TSiteManager::UpdateFields);
  FKeepPassword->setEchoMode(QLineEdit::Password);
  FKeepPassword->setPlaceholderText(QStringLiteral("type it to keep it in the keyring"));
  FKeepPassword->setToolTip(QStringLiteral("Goes into the desktop's keyring, never into the "
                                           "sites file"));
  FPasswordWhere->setToolTip(QStringLiteral("The file whose first line is the password, or the "
                                            "environment variable that holds it"));
  FCaFile->setToolTip(QStringLiteral("Trust only servers whose certificate this CA signed"));
  FPin->setToolTip(QStringLiteral("The SHA-256 of the server key (64 hex digits): trust that "
                                  "key alone"));
  FPin->setPlaceholderText(QStringLiteral("64 hex digits"));
  connect(FTls, &QCheckBox::toggled, this, &TSiteManager::UpdateFields);
  FTls->setAccessibleName(QStringLiteral("TLS"));
  // Only what the user changed is taken into the file: a site merely looked at stays as it
  // is written, even where the form cannot show it (a port of 0, say).
  const auto edited = [this] { FEdited = FEdited || !FFilling; };
  // The password field counts as an edit too: otherwise Apply would return early when a password
  // is all that was typed, and it would not reach the keyring.
  for (QLineEdit* field : {FName, FHost, FUser, FPasswordWhere, FKeepPassword, FCaFile, FPin}) {
    connect(field, &QLineEdit::textChanged, this, edited);
  }
  connect(FPort, &QSpinBox::valueChanged, this, edited);
  connect(FPasswordFrom, &QComboBox::currentIndexChanged, this, edited);
  connect(FTls, &QCheckBox::toggled, this, edited);
  auto* browse = new QToolButton(this);
  browse->setText(QStringLiteral("…"));
  browse->setAccessibleName(QStringLiteral("Choose the CA file"));
  connect(browse, &QToolButton::clicked, this, [this] {
    const QString file =
        QFileDialog::getOpenFileName(this, QStringLiteral("CA file"), FCaFile->text(),
                                     QStringLiteral("PEM files (*.pem *.crt);;All files (*)"));
    if (!file.isEmpty()) {
      FCaFile->setText(file);
    }
  });
  FProblem->setAccessibleName(QStringLiteral("Site problem"));
  FProblem->setTextFormat(Qt::PlainText);
  FProblem->setWordWrap(true);
  FProblem->setStyleSheet(QStringLiteral("color: #c01c28"));
  FMessage->setAccessibleName(QStringLiteral("Site manager message"));
  FMessage->setTextFormat(Qt::PlainText);
  FMessage->setWordWrap(true);

  auto* caRow = new QHBoxLayout;
  caRow->addWidget(FCaFile, 1);
  caRow->addWidget(browse);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("&Name:"), FName);
  form->addRow(QStringLiteral("&Server:"), FHost);
  form->addRow(QStringLiteral("&Port:"), FPort);
  form->addRow(QStringLiteral("&User:"), FUser);
  form->addRow(QStringLiteral("Pass&word:"), FPasswordFrom);
  form->addRow(QStringLiteral("&From:"), FPasswordWhere);
  form->addRow(QStringLiteral("&Keep:"), FKeepPassword);
  form->addRow(QString(), FTls);
  auto* caLabel = new QLabel(QStringLiteral("C&A file:"), this);
  caLabel->setBuddy(FCaFile); // a row of two takes no buddy by itself
  form->addRow(caLabel, caRow);
  form->addRow(QStringLiteral("P&inned key:"), FPin);
  form->addRow(FProblem);

  QPushButton* add = Button(QStringLiteral("N&ew"), QStringLiteral("New site"), this);
  QPushButton* copy = Button(QStringLiteral("&Duplicate"), QStringLiteral("Duplicate site"), this);
  QPushButton* remove = Button(QStringLiteral("&Remove…"), QStringLiteral("Remove site"), this);
  connect(add, &QPushButton::clicked, this, &TSiteManager::New);
  connect(copy, &QPushButton::clicked, this, &TSiteManager::Duplicate);
  connect(remove, &QPushButton::clicked, this, &TSiteManager::Remove);
  auto* listButtons = new QHBoxLayout;
  listButtons->addWidget(add);
  listButtons->addWidget(copy);
  listButtons->addWidget(remove);
  auto* left = new QVBoxLayout;
  left->addWidget(FList, 1);
  left->addLayout(listButtons);

  auto* sides = new QHBoxLayout;
  sides->addLayout(left);
  sides->addLayout(form, 1);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* save = buttons->addButton(QStringLiteral("&Save"), QDialogButtonBox::ApplyRole);
  save->setAccessibleName(QStringLiteral("Save sites"));
  // The box's accepted signal stays unconnected. ConnectToSite calls accept itself once the save
  // has worked, so a refused save leaves the dialog open with its message.
  buttons->addButton(FConnect, QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Close);
  connect(save, &QPushButton::clicked, this, [this] { Save(); });
  connect(FConnect, &QPushButton::clicked, this, &TSiteManager::ConnectToSite);
  connect(buttons, &QDialogButtonBox::rejected, this, &TSiteManager::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(sides, 1);
  layout->addWidget(FMessage);
  layout->addWidget(buttons);

  // FShown is still empty, so Fill builds the list and ShowSite below picks the first site. The
  // message between them prefers a file that could not be read, then the first problem found in
  // it, then the plain note on where the sites live.
  Fill();
  if (!FProfiles.Error().empty()) {
    ShowMessage(QStringLiteral("%1").arg(OneLine(FProfiles.Error())));
  } else if (!FProfiles.Problems().empty()) {
    ShowMessage(OneLine(FProfiles.Problems().front()));
  } else {
    ShowMessage(QStringLiteral("The sites of %1, shared with ostrell-cli.").arg(ShownName(FFile)));
  }
  ShowSite(FProfiles.Profiles().empty() ? nullptr : &FProfiles.Profiles().front());
}

// Rebuilds the list from FProfiles and selects FShown again if it is there. Clearing and selecting
// both emit currentTextChanged, and without FFilling the handler would apply the form in the
// middle of the rebuild. FFilling is a plain flag and no counter, so Fill and ShowSite must run
// one after the other, never one inside the other.
void TSiteManager::Fill() {
  FFilling = true;
  FList->clear();
  for (const TProfile& profile : FProfiles.Profiles()) {
    // The text is the name itself, without the escapes of ShownName, because the selection handler
    // and findItems use it as the key to the site.
    auto* item = new QListWidgetItem(QString::fromStdString(profile.Name), FList);
    if (!profile.Problem.empty()) {
      item->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
      item->setToolTip(OneLine(profile.Problem));
    }
    if (profile.Name == FShown) {
      FList->setCurrentItem(item);
    }
  }
  FFilling = false;
}

// Only moves the selection; the list's handler does the rest, applying the old site's edits and
// loading the new one. If those edits are refused the handler moves the selection back and FShown
// stays, so the result is false for an existing site too.
bool TSiteManager::Select(const std::string& AName) {
  const QList<QListWidgetItem*> found =
      FList->findItems(QString::fromStdString(AName), Qt::MatchExactly);
  if (found.isEmpty()) {
    return false;
  }
  FList->setCurrentItem(found.front());
  return FShown == AName;
}

// Loads a site into the form, or blanks it with a default profile when AProfile is null. Edits not
// yet applied are lost here, so callers that want them kept run Apply first. FFilling keeps the
// setters below from marking the form as edited.
void TSiteManager::ShowSite(const TProfile* AProfile) {
  FFilling = true;
  FEdited = false;
  FShown = AProfile == nullptr ? std::string() : AProfile->Name;
  const TProfile none;
  const TProfile& site = AProfile == nullptr ? none : *AProfile;
  FName->setText(QString::fromStdString(site.Name));
  FHost->setText(QString::fromStdString(site.Host));
  FPort->setValue(site.Port);
  FUser->setText(QString::fromStdString(site.User));
  FPasswordFrom->setCurrentIndex(static_cast<int>(site.Password.Kind));
  FPasswordWhere->setText(QString::fromStdString(site.Password.Value));
  // A password typed for one site must not stay in the field and be stored for the next.
  FKeepPassword->clear();
  FTls->setChecked(site.Tls);
  FCaFile->setText(QString::fromStdString(site.CaFile));
  FPin->setText(QString::fromStdString(site.PinSha256));
  FProblem->setText(OneLine(site.Problem));
  FProblem->setVisible(!site.Problem.empty());
  const QList<QListWidgetItem*> item =
      FList->findItems(QString::fromStdString(FShown), Qt::MatchExactly);
  if (!item.isEmpty()) {
    FList->setCurrentItem(item.front());
  }
  FFilling = false;
  // Called directly because the combo box and the check box signal only a change of value. Going
  // from no site to one with the same password source and TLS state would otherwise leave the
  // fields disabled.
  UpdateFields();
}

// Enables the fields that mean something for the current choices. With the keyring chosen and TLS
// off, the password field is open while the file or variable, CA and pin fields are closed. A
// closed field keeps its text, so switching back brings it back until Apply drops it.
void TSiteManager::UpdateFields() {
  const bool any = !FShown.empty();
  const auto kind = static_cast<TPasswordSource::TKind>(FPasswordFrom->currentIndex());
  for (QWidget* field :
       std::initializer_list<QWidget*>{FName, FHost, FPort, FUser, FPasswordFrom, FTls}) {
    field->setEnabled(any);
  }
  FPasswordWhere->setEnabled(
      any && (kind == TPasswordSource::TKind::File || kind == TPasswordSource::TKind::Environment));
  FKeepPassword->setEnabled(any && kind == TPasswordSource::TKind::Keyring);
  FCaFile->setEnabled(any && FTls->isChecked());
  FPin->setEnabled(any && FTls->isChecked());
  FConnect->setEnabled(any);
}

// Takes the form into FProfiles, in memory only, and reloads the form from the result. It succeeds
// at once when there is no site or no edit, so callers can run it freely before they switch, add,
// save or close.
std::string TSiteManager::Apply() {
  const TProfile* shown = FProfiles.Find(FShown);
  if (shown == nullptr || !FEdited) {
    return {};
  }
  TProfile site = *shown; // what the form does not show (other keys) stays
  const std::string name = FName->text().toStdString();
  site.Name = name;
  site.Host = FHost->text().trimmed().toStdString();
  site.Port = FPort->value();
  site.User = FUser->text().toStdString();
  site.Password.Kind = static_cast<TPasswordSource::TKind>(FPasswordFrom->currentIndex());
  const bool where = site.Password.Kind == TPasswordSource::TKind::File ||
                     site.Password.Kind == TPasswordSource::TKind::Environment;
  // A value typed for a file or variable is dropped once another source is chosen, so the entry
  // holds no leftover. The CA file and the pin go the same way when TLS is off.
  site.Password.Value = where ? FPasswordWhere->text().trimmed().toStdString() : std::string();
  site.Tls = FTls->isChecked();
  site.CaFile = site.Tls ? FCaFile->text().trimmed().toStdString() : std::string();
  site.PinSha256 = site.Tls ? FPin->text().trimmed().toStdString() : std::string();
  // The text before and after tells a real change from mere typing: a host changed from a to b and
  // back sets FEdited, but leaves the text equal and FChanged as it was.
  const std::string before = FProfiles.Text();
  // Renamed before Put, which goes by the name in the site and also takes new ones, as Add relies
  // on. Put alone would leave the old entry beside the new one.
  if (name != FShown) {
    if (std::string why = FProfiles.Rename(FShown, name); !why.empty()) {
      ShowMessage(QStringLiteral("Not taken: %1").arg(OneLine(why)));
      return why;
    }
    FShown = name;
  }
  if (std::string why = FProfiles.Put(site); !why.empty()) {
    ShowMessage(QStringLiteral("Not taken: %1").arg(OneLine(why)));
    return why;
  }
  FChanged = FChanged || FProfiles.Text() != before;
  const QString password = FKeepPassword->text();
  if (!password.isEmpty() && site.Password.Kind == TPasswordSource::TKind::Keyring) {
    // Into the keyring and nowhere else; the file says only where it is.
    const QString user =
        site.User.empty() ? QString::fromStdString(LoginName()) : QString::fromStdString(site.User);
    // The store answers through a callback, and the dialog may be gone by then, as after
    // ConnectToSite. The guarded pointer then reads null and the error is dropped.
    const QPointer<TSiteManager> self(this);
    FStore.Write(PasswordKey(user, QString::fromStdString(site.Host), site.Port), password,
                 [self](const QString& AError) {
                   if (!self.isNull() && !AError.isEmpty()) {
                     self->ShowMessage(
                         QStringLiteral("The keyring did not take the password: %1").arg(AError));
                   }
                 });
    FKeepPassword->clear();
  }
  // The list picks up a new name or problem mark, and the form shows what was really taken: a host
  // typed with spaces around it comes back trimmed. ShowSite also clears FEdited.
  Fill();
  ShowSite(FProfiles.Find(FShown));
  return {};
}

std::string TSiteManager::Save() {
  if (!FProfiles.Error().empty()) {
    // Writing would replace sites that could not even be read.
    ShowMessage(QStringLiteral("Not saved: %1").arg(OneLine(FProfiles.Error())));
    return FProfiles.Error();
  }
  if (std::string why = Apply(); !why.empty()) {
    return why;
  }
  if (std::string why = FProfiles.Save(); !why.empty()) {
    ShowMessage(QStringLiteral("Not saved: %1").arg(OneLine(why)));
    return why;
  }
  // Cleared only after the write worked, so that closing after a failed save still asks about the
  // changes.
  FChanged = false;
  ShowMessage(QStringLiteral("Saved in %1.").arg(ShownName(FFile)));
  return {};
}

// Tries ABase, then numbers from 2: with "new site" and "new site 2" taken, the result is "new
// site 3".
std::string TSiteManager::FreeName(const std::string& ABase) const {
  std::string name = ABase;
  for (int i = 2; FProfiles.Find(name) != nullptr; ++i) {
    name = ABase + " " + std::to_string(i);
  }
  return name;
}

// Does nothing when the file could not be read, since Save would refuse the new site anyway, or
// when the current form cannot be applied, since Add would overwrite it.
void TSiteManager::New() {
  if (!FProfiles.Error().empty() || !Apply().empty()) {
    return;
  }
  TProfile site;
  site.Name = FreeName("new site");
  site.Host = "localhost";
  if (Add(site, "Not added")) {
    // The made-up name is selected, so that typing replaces it.
    FName->setFocus();
    FName->selectAll();
  }
}

// Apply comes first so that the copy includes the edits in the form, and because it may change
// FShown by a rename. A site "web" gives "web copy", then "web copy 2".
void TSiteManager::Duplicate() {
  if (FShown.empty() || !Apply().empty()) {
    return;
  }
  TProfile site = *FProfiles.Find(FShown);
  site.Name = FreeName(FShown + " copy");
  site.Problem.clear();
  Add(site, "Not duplicated");
}

bool TSiteManager::Add(const TProfile& ASite, const char* AFailed) {
  if (std::string why = FProfiles.Put(ASite); !why.empty()) {
    ShowMessage(QStringLiteral("%1: %2").arg(QString::fromLatin1(AFailed), OneLine(why)));
    return false;
  }
  FChanged = true;
  // Set before Fill, which selects the item whose name is FShown.
  FShown = ASite.Name;
  Fill();
  ShowSite(FProfiles.Find(ASite.Name));
  return true;
}

// Edits in the form are not applied: they go with the site. The removal is in memory until Save
// writes it, so declining to save on closing leaves the site in the file.
void TSiteManager::Remove() {
  if (FShown.empty() ||
      !FPrompts.Confirm(this, QStringLiteral("Remove site"),
                        QStringLiteral("Remove the site %1 from %2? A password kept for it in the "
                                       "keyring stays there.")
                            .arg(QString::fromStdString(FShown), ShownName(FFile)))) {
    return;
  }
  FProfiles.Remove(FShown);
  FChanged = true;
  // Cleared so that nothing refers to the removed site while the list is rebuilt. ShowSite then
  // takes the first site left, or blanks the form.
  FShown.clear();
  Fill();
  ShowSite(FProfiles.Profiles().empty() ? nullptr : &FProfiles.Profiles().front());
}

// Saves first, so the connection uses what the file now holds, and looks the site up afterwards
// because Apply may have renamed it. A site with a problem is saved but not connected to.
void TSiteManager::ConnectToSite() {
  if (FShown.empty() || !Save().empty()) {
    return;
  }
  const TProfile* site = FProfiles.Find(FShown);
  if (site == nullptr) {
    return;
  }
  if (!site->Problem.empty()) {
    ShowMessage(QStringLiteral("Not connected: %1").arg(OneLine(site->Problem)));
    return;
  }
  // The signal passes a reference into FProfiles, which lives only as long as the dialog; a slot
  // that needs the site later must copy it.
  emit ConnectRequested(*site);
  accept();
}

QString TSiteManager::Message() const {
  return FMessage->text();
}

void TSiteManager::ShowMessage(const QString& AText) {
  FMessage->setText(AText);
}

void TSiteManager::reject() {
  // What was changed and not saved is not lost without a word.
  if (Apply().empty() && FChanged &&
      FPrompts.Confirm(this, QStringLiteral("Save the sites"),
                       QStringLiteral("Save the changes to %1?").arg(ShownName(FFile)))) {
    // A failed save keeps the dialog open with the reason shown. Answering no to the question
    // discards the changes, as they exist only in this dialog's FProfiles.
    if (!Save().empty()) {
      return;
    }
  }
  QDialog::reject();
}

} // namespace ostrell
