/*
 * Puts questions and warnings to the user in modal dialogs and hands the answers back as plain
 * values. Each method builds its dialog on the stack, has its text shown as plain text and blocks
 * in exec() until the user is done. Where there is a choice, dismissing the dialog counts as the
 * cautious answer: no text, No or Cancel. The two longer questions are worded by free functions,
 * apart from the dialogs that show them.
 */
#include "desktop/Prompts.h"

#include "desktop/RemotePath.h"
#include "desktop/RemoteSession.h"
#include "desktop/ShownName.h"
#include "platform/Convert.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace ostrell {

// Cancelling gives nullopt, while accepting an emptied field gives an empty string; callers have
// to tell the two apart.
std::optional<QString> TDialogPrompts::AskText(QWidget* AParent, const QString& ATitle,
                                               const QString& ALabel, const QString& AText) {
  QInputDialog dialog(AParent);
  dialog.setWindowTitle(ATitle);
  // The label text has to be set before the loop below, which reaches only the labels that exist
  // by then.
  dialog.setLabelText(ALabel);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextValue(AText);
  // A label reads text that looks like markup as markup; the names in it are not.
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
  }
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return dialog.textValue();
}

// Only a click on Yes gives true; Escape or closing the window counts as No.
bool TDialogPrompts::Confirm(QWidget* AParent, const QString& ATitle, const QString& AText) {
  QMessageBox box(QMessageBox::Question, ATitle, AText, QMessageBox::Yes | QMessageBox::No,
                  AParent);
  box.setTextFormat(Qt::PlainText); // the names in it are no markup
  // No is the default: Enter must not delete by accident.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// The remote path is the target of an upload but the source of a download, so RemotePath::Display
// goes to a different side in each case, and the local path is used as it stands.
QString OverwriteQuestion(const TTransferRequest& AItem) {
  const bool upload = AItem.Direction == TTransferDirection::Upload;
  const QString target = ShownName(upload ? RemotePath::Display(AItem.Target) : AItem.Target);
  // A negative size leaves the brackets out; an existing empty file, with size 0, still shows its
  // size.
  const QString there =
      AItem.TargetSize >= 0
          ? QStringLiteral(" (%1)").arg(QString::fromStdString(FormatBytes(AItem.TargetSize)))
          : QString();
  return QStringLiteral("%1 already exists %2%3.\nReplace it with %4 (%5)?")
      .arg(target, upload ? QStringLiteral("on the server") : QStringLiteral("on this computer"),
           there, ShownName(upload ? AItem.Source : RemotePath::Display(AItem.Source)),
           QString::fromStdString(FormatBytes(AItem.Size)));
}

TOverwriteAnswer TDialogPrompts::AskOverwrite(QWidget* AParent, const TTransferRequest& AItem) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("File exists"), OverwriteQuestion(AItem),
                  QMessageBox::NoButton, AParent);
  box.setTextFormat(Qt::PlainText);
  QPushButton* overwrite = box.addButton(QStringLiteral("&Overwrite"), QMessageBox::AcceptRole);
  QPushButton* skip = box.addButton(QStringLiteral("&Skip"), QMessageBox::RejectRole);
  QPushButton* all = box.addButton(QStringLiteral("Overwrite &all"), QMessageBox::AcceptRole);
  QPushButton* skipAll = box.addButton(QStringLiteral("S&kip all"), QMessageBox::RejectRole);
  all->setToolTip(QStringLiteral("Replace every file of this transfer that exists already, in "
                                 "its folders too"));
  skipAll->setToolTip(QStringLiteral("Leave every file of this transfer that exists already "
                                     "alone, in its folders too"));
  // With a Cancel button present, Escape and closing the window count as a click on it, and so end
  // at the last return.
  box.addButton(QMessageBox::Cancel);
  // Enter leaves the existing file alone, and for this one file only.
  box.setDefaultButton(skip);
  box.exec();
  // For buttons added by text, the value exec() returns does not identify the button, so the
  // answer is found by comparing pointers with clickedButton().
  if (box.clickedButton() == overwrite) {
    return TOverwriteAnswer::Overwrite;
  }
  if (box.clickedButton() == skip) {
    return TOverwriteAnswer::Skip;
  }
  if (box.clickedButton() == all) {
    return TOverwriteAnswer::OverwriteAll;
  }
  if (box.clickedButton() == skipAll) {
    return TOverwriteAnswer::SkipAll;
  }
  return TOverwriteAnswer::Cancel;
}

// As in AskText, nullopt means the dialog was cancelled, and an empty string that an empty
// password was accepted. The label is made plain text here too, as it may carry names.
std::optional<QString> TDialogPrompts::AskPassword(QWidget* AParent, const QString& ALabel) {
  QInputDialog dialog(AParent);
  dialog.setWindowTitle(QStringLiteral("Password"));
  dialog.setLabelText(ALabel);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextEchoMode(QLineEdit::Password);
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
  }
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return dialog.textValue();
}

// All four values go in by one arg call, so a "%2" inside a server name or a reason stays as text
// and is not filled in by a later value.
QString ServerKeyQuestion(const TPeerCheck& ACheck) {
  return QStringLiteral(
             "This computer does not vouch for the certificate of %1 (%2), and %3 records no "
             "key for it.\n\nThe server's key:\n%4\n\nCompare it with the digest the "
             "server's administrator gives you, for instance from\n  openssl x509 -in cert.pem "
             "-pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
             "| base64\n\nAccept records the key there: the next connections trust it, and a "
             "different key is refused. Cancel connects to nothing.")
      .arg(ShownName(ACheck.Server), OneLine(ACheck.Reason), ShownName(ACheck.File),
           QString::fromStdString(ACheck.Digest));
}

// Only reports the choice; recording the key and connecting are up to the caller. Cancel, Escape
// and closing the window all give false.
bool TDialogPrompts::AcceptServerKey(QWidget* AParent, const TPeerCheck& ACheck) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("A server this computer does not know"),
                  ServerKeyQuestion(ACheck), QMessageBox::NoButton, AParent);
  box.setTextFormat(Qt::PlainText);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse); // the digest can be copied
  QPushButton* accept =
      box.addButton(QStringLiteral("&Accept the key and connect"), QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(QMessageBox::Cancel);
  // Enter must not trust a server by accident.
  box.setDefaultButton(cancel);
  box.exec();
  // Compared with the accept button itself, so any other way out of the box is a refusal.
  return box.clickedButton() == accept;
}

// Returns once the user has dismissed the box. The text can be selected, so that an error message
// can be copied out of it.
void TDialogPrompts::Warn(QWidget* AParent, const QString& ATitle, const QString& AText) {
  QMessageBox box(QMessageBox::Critical, ATitle, AText, QMessageBox::Ok, AParent);
  box.setTextFormat(Qt::PlainText);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
}

} // namespace ostrell
