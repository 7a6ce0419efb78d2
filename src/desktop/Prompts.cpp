#include "desktop/Prompts.h"

#include "desktop/RemotePath.h"
#include "platform/Convert.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

namespace ostrell {

std::optional<QString> TDialogPrompts::AskText(QWidget* AParent, const QString& ATitle,
                                               const QString& ALabel) {
  bool ok = false;
  const QString text = QInputDialog::getText(AParent, ATitle, ALabel, QLineEdit::Normal, {}, &ok);
  if (!ok) {
    return std::nullopt;
  }
  return text;
}

bool TDialogPrompts::Confirm(QWidget* AParent, const QString& ATitle, const QString& AText) {
  // No is the default: Enter must not delete by accident.
  return QMessageBox::question(AParent, ATitle, AText, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

TOverwriteAnswer TDialogPrompts::AskOverwrite(QWidget* AParent, const TTransferRequest& AItem) {
  const bool upload = AItem.Direction == TTransferDirection::Upload;
  const QString target = upload ? QString::fromStdString(RemotePath::Display(AItem.Target))
                                : QString::fromStdString(AItem.Target);
  QMessageBox box(
      QMessageBox::Question, QStringLiteral("File exists"),
      QStringLiteral("%1 already exists %2.\nReplace it with %3 (%4)?")
          .arg(target,
               upload ? QStringLiteral("on the server") : QStringLiteral("on this computer"),
               QString::fromStdString(AItem.Source),
               QString::fromStdString(FormatBytes(AItem.Size))),
      QMessageBox::NoButton, AParent);
  QPushButton* overwrite = box.addButton(QStringLiteral("&Overwrite"), QMessageBox::AcceptRole);
  QPushButton* skip = box.addButton(QStringLiteral("&Skip"), QMessageBox::RejectRole);
  QPushButton* all = box.addButton(QStringLiteral("Overwrite &all"), QMessageBox::AcceptRole);
  QPushButton* skipAll = box.addButton(QStringLiteral("S&kip all"), QMessageBox::RejectRole);
  skipAll->setToolTip(QStringLiteral("Skip every file of this batch that exists already; in "
                                     "folders, files of the same size are left alone"));
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(skip);
  box.exec();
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
