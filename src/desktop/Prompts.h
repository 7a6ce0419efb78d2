#pragma once

#include "desktop/TransferPlan.h"
#include "ostrell/platform/ServerTrust.h"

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
  // A password, typed without echo; nothing when the user cancelled.
  virtual std::optional<QString> AskPassword(QWidget* AParent, const QString& ALabel) = 0;
  // A server whose key the system's store does not vouch for and known_servers does not
  // record (ACheck.Trust is Unknown): true when the user accepts the key ACheck.Digest.
  virtual bool AcceptServerKey(QWidget* AParent, const TPeerCheck& ACheck) = 0;
  // Something the user must see before going on (a server whose key has changed).
  virtual void Warn(QWidget* AParent, const QString& ATitle, const QString& AText) = 0;
};

class TDialogPrompts final : public IPrompts {
public:
  std::optional<QString> AskText(QWidget* AParent, const QString& ATitle, const QString& ALabel,
                                 const QString& AText) override;
  bool Confirm(QWidget* AParent, const QString& ATitle, const QString& AText) override;
  TOverwriteAnswer AskOverwrite(QWidget* AParent, const TTransferRequest& AItem) override;
  std::optional<QString> AskPassword(QWidget* AParent, const QString& ALabel) override;
  bool AcceptServerKey(QWidget* AParent, const TPeerCheck& ACheck) override;
  void Warn(QWidget* AParent, const QString& ATitle, const QString& AText) override;
};

// What the question about a new server's key says: the server, why the system does not
// vouch for it, the key's digest, how to compare it, and where accepting records it.
QString ServerKeyQuestion(const TPeerCheck& ACheck);

// "/docs/a.txt already exists on the server (12 B).\nReplace it with /home/ann/a.txt (20 B)?"
QString OverwriteQuestion(const TTransferRequest& AItem);

} // namespace ostrell
