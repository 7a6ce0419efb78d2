/*
 * Asks the window's questions in modal dialogs, each built on the stack, run with exec and turned
 * into a plain answer. Paths and names can contain anything, so texts are set to plain text before
 * a dialog opens. Cancelling leads to the answer that changes nothing.
 */
#include "desktop/Prompts.h"

#include "desktop/RemotePath.h"
#include "desktop/ShownName.h"
#include "platform/Convert.h"

#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace ostrell {

std::optional<QString> TDialogPrompts::AskText(QWidget* AParent, const QString& ATitle,
                                               const QString& ALabel) {
  QInputDialog dialog(AParent);
  dialog.setWindowTitle(ATitle);
  dialog.setLabelText(ALabel);
  // The label exists once setLabelText has run, so the loop below has to follow it.
  dialog.setInputMode(QInputDialog::TextInput);
  // A label reads text that looks like markup as markup; the names in it are not.
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
  }
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  // Accepting an empty field gives an empty string, which differs from the nullopt of a cancelled
  // dialog.
  return dialog.textValue();
}

bool TDialogPrompts::Confirm(QWidget* AParent, const QString& ATitle, const QString& AText) {
  QMessageBox box(QMessageBox::Question, ATitle, AText, QMessageBox::Yes | QMessageBox::No,
                  AParent);
  box.setTextFormat(Qt::PlainText); // the names in it are no markup
  // No is the default: Enter must not delete by accident.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

TOverwriteAnswer TDialogPrompts::AskOverwrite(QWidget* AParent, const TTransferRequest& AItem) {
  const bool upload = AItem.Direction == TTransferDirection::Upload;
  // The remote path is the target of an upload but the source of a download, so
  // RemotePath::Display is applied to opposite ends in the two cases.
  const QString target = ShownName(upload ? RemotePath::Display(AItem.Target) : AItem.Target);
  // All four values go into one arg call, which fills the places in a single pass; in chained
  // calls a "%2" inside a file name would be taken for a place.
  QMessageBox box(
      QMessageBox::Question, QStringLiteral("File exists"),
      QStringLiteral("%1 already exists %2.\nReplace it with %3 (%4)?")
          .arg(target,
               upload ? QStringLiteral("on the server") : QStringLiteral("on this computer"),
               ShownName(upload ? AItem.Source : RemotePath::Display(AItem.Source)),
               QString::fromStdString(FormatBytes(AItem.Size))),
      QMessageBox::NoButton, AParent);
  box.setTextFormat(Qt::PlainText);
  QPushButton* overwrite = box.addButton(QStringLiteral("&Overwrite"), QMessageBox::AcceptRole);
  QPushButton* skip = box.addButton(QStringLiteral("&Skip"), QMessageBox::RejectRole);
  QPushButton* all = box.addButton(QStringLiteral("Overwrite &all"), QMessageBox::AcceptRole);
  QPushButton* skipAll = box.addButton(QStringLiteral("S&kip all"), QMessageBox::RejectRole);
  skipAll->setToolTip(QStringLiteral("Skip every file of this batch that exists already; in "
                                     "folders, files of the same size are left alone"));
  // With two buttons in the reject role, this one gives Escape and the window's close button a
  // clear meaning.
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(skip);
  box.exec();
  // The buttons made above are not standard ones, so the answer is read from clickedButton and not
  // from the result of exec.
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

} // namespace ostrell
