/*
 * Maps typed settings onto the keys of a QSettings that is held by reference. No value is cached,
 * so a getter sees what a setter has just stored. Numbers are checked when they are read, not when
 * they are written, which also covers a file edited by hand. The list of recent servers is changed
 * as a whole: it is read into a vector, altered there and written back.
 */
#include "desktop/DesktopSettings.h"

#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <iterator>

namespace ostrell {

namespace {

// Indexed by the numeric value of TExistingFiles: one method casts an index to the enum, the other
// the enum to an index. The order here and in the enum must stay the same, and a new choice needs
// an entry in both.
const char* const CSExisting[] = {"ask", "overwrite", "skip"};

} // namespace

std::vector<TRecentServer> TDesktopSettings::Recent() const {
  std::vector<TRecentServer> servers;
  const int count = FSettings.beginReadArray(QStringLiteral("Recent"));
  // The limit counts the entries accepted, not those read: with 12 stored and the first two
  // unusable, the other 10 are all returned.
  for (int i = 0; i < count && static_cast<int>(servers.size()) < CIMaxRecent; ++i) {
    FSettings.setArrayIndex(i);
    TRecentServer server;
    server.Host = FSettings.value(QStringLiteral("Host")).toString().trimmed();
    bool ok = false;
    // A missing or non-numeric Port leaves ok false and drops the entry; the default port is not
    // put in its place.
    server.Port = FSettings.value(QStringLiteral("Port")).toInt(&ok);
    server.User = FSettings.value(QStringLiteral("User")).toString();
    server.Remember = FSettings.value(QStringLiteral("Remember"), false).toBool();
    server.CaFile = FSettings.value(QStringLiteral("CaFile")).toString();
    server.PinSha256 = FSettings.value(QStringLiteral("PinSha256")).toString();
    // A CA file or a pinned key implies TLS, even when the Tls key is absent or false.
    server.Tls = FSettings.value(QStringLiteral("Tls"), false).toBool() ||
                 !server.CaFile.isEmpty() || !server.PinSha256.isEmpty();
    // A hand-edited entry that cannot be connected to is left out rather than offered.
    if (!server.Host.isEmpty() && ok && server.Port > 0 && server.Port <= 65535) {
      servers.push_back(server);
    }
  }
  // Must match beginReadArray even when the loop stops early, or later keys would be looked up
  // inside Recent.
  FSettings.endArray();
  return servers;
}

void TDesktopSettings::AddRecent(const TRecentServer& AServer) {
  std::vector<TRecentServer> servers = Recent();
  // Compares host, port and user only, so an entry that differs in TLS or Remember is replaced,
  // not kept beside the new one.
  std::erase_if(servers, [&](const TRecentServer& AOld) { return AOld.SameAccount(AServer); });
  servers.insert(servers.begin(), AServer);
  if (static_cast<int>(servers.size()) > CIMaxRecent) {
    // Cuts from the back, where the oldest is: 10 stored servers and a new one make 11, and the
    // last goes.
    servers.resize(CIMaxRecent);
  }
  WriteRecent(servers);
}

// Unusable entries disappear from the file here too, since Recent does not return them.
void TDesktopSettings::RemoveRecent(const TRecentServer& AServer) {
  std::vector<TRecentServer> servers = Recent();
  std::erase_if(servers, [&](const TRecentServer& AOld) { return AOld.SameAccount(AServer); });
  WriteRecent(servers);
}

void TDesktopSettings::WriteRecent(const std::vector<TRecentServer>& AServers) {
  // Clears the old array first. Otherwise a shorter list would leave its higher entries behind,
  // and a server could inherit the CaFile or PinSha256 last stored at its index.
  FSettings.remove(QStringLiteral("Recent"));
  FSettings.beginWriteArray(QStringLiteral("Recent"), static_cast<int>(AServers.size()));
  for (int i = 0; i < static_cast<int>(AServers.size()); ++i) {
    FSettings.setArrayIndex(i);
    FSettings.setValue(QStringLiteral("Host"), AServers[i].Host);
    FSettings.setValue(QStringLiteral("Port"), AServers[i].Port);
    FSettings.setValue(QStringLiteral("User"), AServers[i].User);
    FSettings.setValue(QStringLiteral("Remember"), AServers[i].Remember);
    FSettings.setValue(QStringLiteral("Tls"), AServers[i].Tls);
    // The two optional keys are written only when set; a missing key reads back as an empty
    // string.
    if (!AServers[i].CaFile.isEmpty()) {
      FSettings.setValue(QStringLiteral("CaFile"), AServers[i].CaFile);
    }
    if (!AServers[i].PinSha256.isEmpty()) {
      FSettings.setValue(QStringLiteral("PinSha256"), AServers[i].PinSha256);
    }
  }
  FSettings.endArray();
}

uint32_t TDesktopSettings::ConnectTimeoutMS() const {
  return Milliseconds(QStringLiteral("Network/ConnectTimeoutMS"), CIDefaultConnectTimeoutMS);
}

uint32_t TDesktopSettings::ReadTimeoutMS() const {
  return Milliseconds(QStringLiteral("Network/ReadTimeoutMS"), CIDefaultReadTimeoutMS);
}

// Stores the numbers unchecked; one outside the range is replaced by the default when it is read.
void TDesktopSettings::SetTimeouts(uint32_t AConnectMS, uint32_t AReadMS) {
  FSettings.setValue(QStringLiteral("Network/ConnectTimeoutMS"), AConnectMS);
  FSettings.setValue(QStringLiteral("Network/ReadTimeoutMS"), AReadMS);
}

uint32_t TDesktopSettings::Milliseconds(const QString& AKey, uint32_t ADefault) const {
  // Both casts keep the value, since the upper bound of 600000 fits an int.
  return static_cast<uint32_t>(
      Bounded(AKey, static_cast<int>(ADefault), 1, static_cast<int>(CIMaxTimeoutMS)));
}

int TDesktopSettings::Bounded(const QString& AKey, int ADefault, int AMin, int AMax) const {
  bool ok = false;
  // Read as 64 bits so that a number too large for an int, such as 3000000000, is found out of
  // range instead of wrapping into it.
  const qlonglong value = FSettings.value(AKey, ADefault).toLongLong(&ok);
  if (!ok || value < AMin || value > AMax) {
    // A value out of range is not moved to the nearest bound: Parallel=100 reads as 4, not as 64.
    return ADefault;
  }
  return static_cast<int>(value);
}

int TDesktopSettings::Parallel() const {
  return Bounded(QStringLiteral("Transfers/Parallel"), CIDefaultParallel, 1, CIMaxParallel);
}

int TDesktopSettings::AttemptCount() const {
  return Bounded(QStringLiteral("Transfers/AttemptCount"), CIDefaultAttemptCount, 1,
                 CIMaxAttemptCount);
}

int TDesktopSettings::AttemptIntervalMS() const {
  // The lower bound is 0 here, not 1, so trying again without a pause is a valid setting.
  return Bounded(QStringLiteral("Transfers/AttemptIntervalMS"), CIDefaultAttemptIntervalMS, 0,
                 CIMaxAttemptIntervalMS);
}

void TDesktopSettings::SetTransfers(int AParallel, int AAttemptCount, int AAttemptIntervalMS) {
  FSettings.setValue(QStringLiteral("Transfers/Parallel"), AParallel);
  FSettings.setValue(QStringLiteral("Transfers/AttemptCount"), AAttemptCount);
  FSettings.setValue(QStringLiteral("Transfers/AttemptIntervalMS"), AAttemptIntervalMS);
}

TExistingFiles TDesktopSettings::ExistingFiles() const {
  // Blanks at the ends and capitals do not matter: " Skip" matches the entry at index 2.
  const QString value =
      FSettings.value(QStringLiteral("Transfers/Existing")).toString().trimmed().toLower();
  for (size_t i = 0; i < std::size(CSExisting); ++i) {
    if (value == QLatin1String(CSExisting[i])) {
      return static_cast<TExistingFiles>(i);
    }
  }
  return TExistingFiles::Ask; // nothing is replaced unasked unless the user chose so
}

void TDesktopSettings::SetExistingFiles(TExistingFiles AChoice) {
  FSettings.setValue(QStringLiteral("Transfers/Existing"),
                     QString::fromLatin1(CSExisting[static_cast<size_t>(AChoice)]));
}

bool TDesktopSettings::MessageLogShown() const {
  return FSettings.value(QStringLiteral("Window/MessageLog"), false).toBool();
}

void TDesktopSettings::SetMessageLogShown(bool AShown) {
  FSettings.setValue(QStringLiteral("Window/MessageLog"), AShown);
}

QString TDesktopSettings::LocalPath() const {
  const QString path = FSettings.value(QStringLiteral("Local/Path")).toString();
  // Checked on each read, so a folder removed since the last run, or a path that is a file, gives
  // the home folder. The stored value is left as it is.
  return !path.isEmpty() && QDir(path).exists() ? path : QDir::homePath();
}

void TDesktopSettings::SetLocalPath(const QString& APath) {
  FSettings.setValue(QStringLiteral("Local/Path"), APath);
}

QString DefaultSettingsFile() {
  // GenericConfigLocation does not include the organization or program name, so both are added
  // here.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Ostrell/ostrell-desktop.ini");
}

} // namespace ostrell
