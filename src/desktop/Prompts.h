#pragma once

#include "desktop/TransferPlan.h"

#include <QString>
#include <optional>

class QWidget;

namespace ostrell {

// The questions the window asks. The program asks them in dialogs; tests answer them from
// a script, so no modal dialog ever waits for a click that no one makes.
class IPrompts {
public:
  virtual ~IPrompts() = default;
  // Nothing when the user cancelled. AText is what the field holds at first.
  virtual std::optional<QString> AskText(QWidget* AParent, const QString& ATitle,
                                         const QString& ALabel, const QString& AText) = 0;
  virtual bool Confirm(QWidget* AParent, const QString& ATitle, const QString& AText) = 0;
  virtual TOverwriteAnswer AskOverwrite(QWidget* AParent, const TTransferRequest& AItem) = 0;
};

class TDialogPrompts final : public IPrompts {
public:
  std::optional<QString> AskText(QWidget* AParent, const QString& ATitle, const QString& ALabel,
                                 const QString& AText) override;
  bool Confirm(QWidget* AParent, const QString& ATitle, const QString& AText) override;
  TOverwriteAnswer AskOverwrite(QWidget* AParent, const TTransferRequest& AItem) override;
};

// "/docs/a.txt already exists on the server (12 B).\nReplace it with /home/ann/a.txt (20 B)?"
QString OverwriteQuestion(const TTransferRequest& AItem);

} // namespace ostrell
