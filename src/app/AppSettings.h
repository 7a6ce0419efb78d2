#pragma once

#include "ostrell/jobs/filetransopera.h"

#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// What the button does. The window offers no field for any of it: the values come from an
// INI file, the user's one (DefaultSettingsFile: $XDG_CONFIG_HOME/Ostrell/ostrell.ini,
// normally ~/.config/Ostrell/ostrell.ini) or the one named by --config FILE. Every key is
// optional; a missing one keeps the default shown here.
//
//   [Server]
//   Address=127.0.0.1          host name or address of the file server
//   Port=8999                  1..65535
//   UserName=ostrell
//   Password=...               no default; else the OSTRELL_PASSWORD environment variable
//   ConnectTimeoutMS=60000     limit of a connect, 1..2147483647 ms
//   ReadTimeoutMS=60000        limit of every wait for the server, sending too, 1..2147483647
//   TLS=false                  true: connect with TLS; the system's store judges the chain,
//                              and a chain it rejects must have its key in known_servers
//   CaFile=                    TLS, trusting the certificates of this PEM file alone
//   PinSha256=                 TLS, trusting only the key with this SHA-256 (64 hex digits)
//   [Transfer]
//   Direction=Upload           Upload or Download
//   PacketSize=131072          bytes of file data per packet, 0..2147483647 (0: 8192)
//   SourceFile=GirlsLikeYou.mp4
//   TargetFile=GirlsLikeYou.mp4
//   AttemptCount=3             attempts per transfer, 1..65535
//   AttemptIntervalMS=15000    pause after a failed attempt, 0..65535 ms
//
// Write a value in double quotes when it holds a comma or a semicolon, or starts or ends
// with a space: QSettings reads an unquoted comma as a list and a semicolon as a comment.
// A file that holds the password should be readable by its owner only (chmod 600).
struct TAppSettings {
  std::string Server = "127.0.0.1";
  int32_t Port = CIDefaultPort;
  std::string UserName = "ostrell";
  std::string Password;
  EnumTransDirection Direction = EnumTransDirection::Upload;
  // As the facade takes it: a negative size is passed on, for the facade to refuse.
  int32_t PacketSize = static_cast<int32_t>(CIProgramPacketSize);
  std::string SourceFile = "GirlsLikeYou.mp4";
  std::string TargetFile = "GirlsLikeYou.mp4";
  uint16_t AttemptCount = CIDefaultAttemptCount;
  uint16_t AttemptIntervalMS = CIDefaultAttemptIntervalMS;
  uint32_t ConnectTimeoutMS = CIDefaultConnectTimeoutMS;
  uint32_t ReadTimeoutMS = CIDefaultReadTimeoutMS;
  // TLS under the connection (CaFile and PinSha256 imply it). The window asks nobody about a
  // server that the store rejects and KnownServersFile does not record: it is refused, and
  // the window says so.
  bool Tls = false;
  std::string CaFile;
  std::string PinSha256;
  std::string KnownServersFile;
  // Made by LoadSettings (TlsContextOf) from the four above; none without TLS.
  std::shared_ptr<TTlsContext> TlsContext;
};

// The TLS configuration ASettings ask for; none without TLS. Raises Exception with a text
// for people when a file cannot be used.
std::shared_ptr<TTlsContext> TlsContextOf(const TAppSettings& ASettings);

// The settings the window hands to the facade: its own, with the library's retry loop as
// it is (the countdown after the last attempt included), which the window shows as it is.
TTransferSettings TransferSettingsOf(const TAppSettings& ASettings);

struct TSettingsSource {
  std::string FileName;
  // True for a file named on the command line: then it has to exist.
  bool Named = false;
  // The value of OSTRELL_PASSWORD, when set; used when the file holds no password.
  std::optional<std::string> EnvironmentPassword;
};

struct TSettingsLoad {
  TAppSettings Settings;
  std::vector<std::string> Warnings; // shown; the program starts all the same
  std::vector<std::string> Errors;   // the settings are unusable; the program does not start
};

std::string DefaultSettingsFile();

// Reads the file through QSettings. No text here ever contains the password.
TSettingsLoad LoadSettings(const TSettingsSource& ASource);

struct TCommandLine {
  std::optional<std::string> ConfigFile;
  bool Help = false;
  bool Version = false;
  std::string Error; // empty when the rest is valid
};

// AArgs as WindowArguments gives them: without the program's name and Qt's own options. It
// needs no QApplication, so that --help works without a display.
TCommandLine ParseCommandLine(const std::vector<std::string>& AArgs);
std::string HelpText();

} // namespace ostrell
