#pragma once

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
//   [Local]        Path: the folder the local pane showed last
class TDesktopSettings {
public:
  static constexpr int CIMaxRecent = 10;
  static constexpr uint32_t CIDefaultConnectTimeoutMS = 15000;
  static constexpr uint32_t CIDefaultReadTimeoutMS = 30000;

  explicit TDesktopSettings(QSettings& ASettings) : FSettings(ASettings) {}

  std::vector<TRecentServer> Recent() const;
  // Puts AServer first, replacing an entry for the same account.
  void AddRecent(const TRecentServer& AServer);
  void RemoveRecent(const TRecentServer& AServer);

  uint32_t ConnectTimeoutMS() const;
  uint32_t ReadTimeoutMS() const;
  QString LocalPath() const;
  void SetLocalPath(const QString& APath);

  void Sync() { FSettings.sync(); }

private:
  void WriteRecent(const std::vector<TRecentServer>& AServers);
  uint32_t Milliseconds(const QString& AKey, uint32_t ADefault) const;

  QSettings& FSettings;
};

// Where the settings live when no --settings is given: $XDG_CONFIG_HOME (~/.config by
// default), then Ostrell/ostrell-desktop.ini, the file QSettings has always used for this
// program, so that the files users have stay where they are.
QString DefaultSettingsFile();

} // namespace ostrell
