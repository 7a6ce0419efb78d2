#pragma once

#include "app/AppTestSupport.h"
#include "desktop/DesktopSettings.h"
#include "desktop/PasswordStore.h"
#include "desktop/Prompts.h"
#include "desktop/Transfers.h"
#include "support/ChildProcess.h"
#include "support/TestFiles.h"

#include <QApplication>
#include <QSettings>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// GoogleTest shows a QString (and a QStringList) as its text, not as its bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& AText, std::ostream* AOut) {
  *AOut << '"' << AText.toStdString() << '"';
}
QT_END_NAMESPACE

namespace ostrell::test {

// The widget below ARoot with that accessible name; the tests find widgets as a screen
// reader does.
template <typename T = QWidget> T* FindByName(QWidget& ARoot, const QString& AName) {
  for (T* widget : ARoot.findChildren<T*>()) {
    if (widget->accessibleName() == AName) {
      return widget;
    }
  }
  return nullptr;
}

// Passwords in memory; it can also play a desktop without a keyring.
class TMemoryPasswordStore final : public IPasswordStore {
public:
  QString Unavailable; // empty: passwords can be kept
  std::map<QString, QString> Passwords;

  void Probe(TProbeDone ADone) override { ADone(Unavailable); }
  void Read(const QString& AKey, TReadDone ADone) override {
    const auto found = Passwords.find(AKey);
    ADone(found == Passwords.end() ? std::nullopt : std::optional<QString>(found->second));
  }
  void Write(const QString& AKey, const QString& APassword, TDone ADone) override {
    Passwords[AKey] = APassword;
    ADone({});
  }
  void Remove(const QString& AKey, TDone ADone) override {
    Passwords.erase(AKey);
    ADone({});
  }
};

// Answers the window's questions from a script and keeps what was asked. A question that
// the script did not expect fails the test and gets the cautious answer.
class TScriptedPrompts final : public IPrompts {
public:
  std::deque<std::optional<QString>> Texts;
  std::deque<bool> Confirms;
  std::deque<TOverwriteAnswer> Overwrites;
  // When set, answers each overwrite question instead of Overwrites (by the file asked about).
  std::function<TOverwriteAnswer(const TTransferRequest&)> OverwriteBy;
  std::vector<QString> Asked;
  std::vector<TTransferRequest> OverwriteAsked;

  std::vector<QString> Initial; // what each text field held at first
  std::deque<std::optional<QString>> Passwords;
  std::deque<bool> KeyAnswers;
  std::vector<TPeerCheck> KeysAsked;
  std::vector<QString> Warnings;

  std::optional<QString> AskText(QWidget*, const QString&, const QString& ALabel,
                                 const QString& AText) override;
  std::optional<QString> AskPassword(QWidget*, const QString& ALabel) override;
  bool AcceptServerKey(QWidget*, const TPeerCheck& ACheck) override;
  void Warn(QWidget*, const QString&, const QString& AText) override { Warnings.push_back(AText); }
  bool Confirm(QWidget*, const QString&, const QString& AText) override;
  TOverwriteAnswer AskOverwrite(QWidget*, const TTransferRequest& AItem) override;
};

// A transfer queue that only records: what was submitted, what was commanded, and rows
// the test sets.
class TRecordingTransfers final : public ITransfers {
public:
  std::vector<TTransferRequest> Submitted;
  std::vector<TTransferRow> Rows;
  TTransferTotals Totals;
  std::vector<std::string> Commands; // "cancel 1 2", "retry 3", "remove 4", "cancel all", ...
  bool StopsInTime = true;
  std::vector<std::string> Logins; // "USER@HOST:PORT"
  std::function<void()> OnChange;
  TBatchDone OnBatchDone;
  std::shared_ptr<TOverwriteChoice> LastChoice;
  std::vector<int> Limits; // parallel, attempts, pause of the last SetLimits

  void LoggedIn(const TTransferSettings& AParams) override;
  void SetLimits(int AParallel, int AAttemptCount, int AAttemptIntervalMS) override {
    Limits = {AParallel, AAttemptCount, AAttemptIntervalMS};
  }
  void Submit(const std::vector<TTransferRequest>& AItems, TRemoteSession&,
              std::shared_ptr<TOverwriteChoice> AChoice) override;
  void SetOnBatchDone(TBatchDone ADone) override { OnBatchDone = std::move(ADone); }
  void ClearFinished() override { Commands.push_back("clear finished"); }
  void SetOnChange(std::function<void()> AOnChange) override { OnChange = std::move(AOnChange); }
  void Snapshot(std::vector<TTransferRow>& ARows, TTransferTotals& ATotals) const override;
  void Cancel(const std::vector<uint64_t>& AIds) override;
  void Retry(const std::vector<uint64_t>& AIds) override;
  void Remove(const std::vector<uint64_t>& AIds) override;
  void CancelAll() override;
  bool CancelAllAndWait(int AMilliseconds) override;
};

// The settings of one test, in an INI file of its own.
struct TTestSettings {
  TTempDir Dir;
  std::string File = Dir / "ostrell-desktop.ini";
  QSettings Qt{QString::fromStdString(File), QSettings::IniFormat};
  TDesktopSettings Settings{Qt};
};

// The real ostrell-server on 127.0.0.1 with an ephemeral port, a root and one account.
class TServerProcess {
public:
  static const std::string CUser;
  static const std::string CPassword;

  // AExtra: more options of ostrell-server ("--idle-timeout-ms", "500", ...).
  explicit TServerProcess(std::vector<std::string> AExtra = {});
  ~TServerProcess();
  // Ends the server (SIGKILL: no goodbye to the clients).
  void Kill();
  // Starts it again on the same port, root and accounts (after Kill); false when it fails.
  bool Restart();
  // SIGSTOP makes a server that accepts connections and never answers; SIGCONT undoes it.
  void Signal(int ASignal);
  bool Started() const { return FPort != 0; }
  int Port() const { return FPort; }
  // The TLS listener's port, with --listen-tls among the options; 0 otherwise.
  int TlsPort() const { return FTlsPort; }
  std::filesystem::path Root() const { return FDir.Path() / "root"; }
  std::string Errors() const;

private:
  bool Start(const std::string& AListen);

  TTempDir FDir;
  std::vector<std::string> FExtra;
  std::unique_ptr<TChildProcess> FServer;
  int FPort = 0;
  int FTlsPort = 0;
  int FStarts = 0;
};

// Every entry below ARoot by its relative path: a file's content, or "<dir>" for a folder.
std::map<std::string, std::string> TreeContents(const std::filesystem::path& ARoot);

} // namespace ostrell::test
