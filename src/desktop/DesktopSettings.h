#pragma once

#include "desktop/TransferPlan.h"
#include "ostrell/protocol/DefineUnit.h"

#include <QSettings>
#include <QString>
#include <cstdint>
#include <vector>

namespace ostrell {

// A server the user connected to. The password is not part of it: when Remember is set it
// is in the keyring, under PasswordKey(User, Host, Port).
struct TRecentServer {
  QString Host;
  int Port = CIDefaultPort;
  QString User;
  bool Remember = false;
  // TLS, and what the server is held to: a CA file or a pinned key (strict), or else the
  // system's store with trust on first use.
  bool Tls = false;
  QString CaFile = {};
  QString PinSha256 = {};

  bool SameAccount(const TRecentServer& AOther) const {
    return Host == AOther.Host && Port == AOther.Port && User == AOther.User;
  }
  bool operator==(const TRecentServer&) const = default;
};

// What ostrell-desktop keeps between runs, through QSettings (by default
// DefaultSettingsFile(): ~/.config/Ostrell/ostrell-desktop.ini). No password ever goes here.
//
//   [Recent]       the servers connected to, newest first (at most CIMaxRecent)
//   [Network]      ConnectTimeoutMS, ReadTimeoutMS (1..600000)
//   [Transfers]    Parallel (1..64), AttemptCount (1..100), AttemptIntervalMS (0..60000),
//                  Existing (ask, overwrite or skip)
//   [Local]        Path: the folder the local pane showed last
//   [Window]       MessageLog: whether the message log is shown
//
// A value that cannot be used reads as its default.
class TDesktopSettings {
public:
  static constexpr int CIMaxRecent = 10;
  static constexpr uint32_t CIDefaultConnectTimeoutMS = 15000;
  static constexpr uint32_t CIDefaultReadTimeoutMS = 30000;
  static constexpr uint32_t CIMaxTimeoutMS = 600000;
  static constexpr int CIDefaultParallel = 4;
  static constexpr int CIMaxParallel = 64;
  static constexpr int CIDefaultAttemptCount = 3;
  static constexpr int CIMaxAttemptCount = 100;
  static constexpr int CIDefaultAttemptIntervalMS = 15000;
  static constexpr int CIMaxAttemptIntervalMS = 60000;

  explicit TDesktopSettings(QSettings& ASettings) : FSettings(ASettings) {}

  std::vector<TRecentServer> Recent() const;
  // Puts AServer first, replacing an entry for the same account.
  void AddRecent(const TRecentServer& AServer);
  void RemoveRecent(const TRecentServer& AServer);

  uint32_t ConnectTimeoutMS() const;
  uint32_t ReadTimeoutMS() const;
  void SetTimeouts(uint32_t AConnectMS, uint32_t AReadMS);
  // How many transfers run at once, how often each is tried and the pause between tries.
  int Parallel() const;
  int AttemptCount() const;
  int AttemptIntervalMS() const;
  void SetTransfers(int AParallel, int AAttemptCount, int AAttemptIntervalMS);
  // What a batch does with the files that exist at its target unless the user says otherwise.
  TExistingFiles ExistingFiles() const;
  void SetExistingFiles(TExistingFiles AChoice);
  bool MessageLogShown() const;
  void SetMessageLogShown(bool AShown);
  QString LocalPath() const;
  void SetLocalPath(const QString& APath);

  void Sync() { FSettings.sync(); }

private:
  void WriteRecent(const std::vector<TRecentServer>& AServers);
  uint32_t Milliseconds(const QString& AKey, uint32_t ADefault) const;
  // AKey's value when it is a whole number within AMin..AMax; ADefault otherwise.
  int Bounded(const QString& AKey, int ADefault, int AMin, int AMax) const;

  QSettings& FSettings;
};

// Where the settings live when no --settings is given: $XDG_CONFIG_HOME (~/.config by
// default), then Ostrell/ostrell-desktop.ini, the file QSettings has always used for this
// program, so that the files users have stay where they are.
QString DefaultSettingsFile();

} // namespace ostrell
