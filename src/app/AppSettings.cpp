#include "app/AppSettings.h"

#include "app/WindowArguments.h"
#include "ostrell/platform/ServerTrust.h"
#include "ostrell/platform/TlsStream.h"

#include <CLI/CLI.hpp>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>
#include <algorithm>
#include <iterator>
#include <limits>
#include <sys/stat.h>

namespace ostrell {

namespace {

// QSettings builds the default file's path from these two, so changing either makes the program
// look for its settings elsewhere.
const char* const CSOrganization = "Ostrell";
const char* const CSApplication = "ostrell";

const char* const CSKeyAddress = "Server/Address";
const char* const CSKeyPort = "Server/Port";
const char* const CSKeyUserName = "Server/UserName";
const char* const CSKeyPassword = "Server/Password";
const char* const CSKeyConnectTimeoutMS = "Server/ConnectTimeoutMS";
const char* const CSKeyReadTimeoutMS = "Server/ReadTimeoutMS";
const char* const CSKeyTls = "Server/TLS";
const char* const CSKeyCaFile = "Server/CaFile";
const char* const CSKeyPinSha256 = "Server/PinSha256";
const char* const CSKeyDirection = "Transfer/Direction";
const char* const CSKeyPacketSize = "Transfer/PacketSize";
const char* const CSKeySourceFile = "Transfer/SourceFile";
const char* const CSKeyTargetFile = "Transfer/TargetFile";
const char* const CSKeyAttemptCount = "Transfer/AttemptCount";
const char* const CSKeyAttemptIntervalMS = "Transfer/AttemptIntervalMS";

const char* const CSKnownKeys[] = {
    CSKeyAddress,
    CSKeyPort,
    CSKeyUserName,
    CSKeyPassword,
    CSKeyConnectTimeoutMS,
    CSKeyReadTimeoutMS,
    CSKeyDirection,
    CSKeyPacketSize,
    CSKeySourceFile,
    CSKeyTargetFile,
    CSKeyAttemptCount,
    CSKeyAttemptIntervalMS,
    CSKeyTls,
    CSKeyCaFile,
    CSKeyPinSha256,
};

// Reads the values of one file and collects what is wrong with them, naming the file and
// the key, and never the value of the password.
class TIniReader {
public:
  // Keeps a reference to AResult, which must outlive the reader.
  TIniReader(const std::string& AFileName, TSettingsLoad& AResult)
      : FFileName(AFileName), FIni(QString::fromStdString(AFileName), QSettings::IniFormat),
        FResult(AResult) {}

  QSettings::Status Status() const { return FIni.status(); }
  bool Contains(const char* AKey) const { return FIni.contains(QString::fromLatin1(AKey)); }

  void WarnAboutUnknownKeys() {
    for (const QString& key : FIni.allKeys()) {
      // QString compares with the text behind each pointer, not the pointer, and case counts:
      // "server/port" does not match "Server/Port".
      if (std::find(std::begin(CSKnownKeys), std::end(CSKnownKeys), key) == std::end(CSKnownKeys)) {
        FResult.Warnings.push_back("warning: " + FFileName + ": unknown key \"" +
                                   key.toStdString() + "\" ignored");
      }
    }
  }

  // An absent key leaves AValue alone, while a key that is present but empty replaces the default
  // with an empty string.
  void Text(const char* AKey, std::string& AValue) {
    if (const auto text = RawText(AKey)) {
      AValue = text->toStdString();
    }
  }

  // AMin and AMax must fit TInt: the range is checked on the 64-bit number, so the cast at the end
  // loses nothing. With AttemptCount=0 and the range 1 to 65535, the error is recorded and AValue
  // keeps its default.
  template <typename TInt> void Number(const char* AKey, TInt& AValue, int64_t AMin, int64_t AMax) {
    const auto text = RawText(AKey);
    if (!text) {
      return;
    }
    bool ok = false;
    // Reads base 10 only, so an empty value, "0x10" or "1e3" clears ok and is refused like a
    // number out of range.
    const qlonglong number = text->trimmed().toLongLong(&ok);
    if (!ok || number < AMin || number > AMax) {
      Fail(AKey,
           "must be a whole number from " + std::to_string(AMin) + " to " + std::to_string(AMax));
      return;
    }
    AValue = static_cast<TInt>(number);
  }

  void Flag(const char* AKey, bool& AValue) {
    const auto text = RawText(AKey);
    if (!text) {
      return;
    }
    const QString word = text->trimmed();
    if (word.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || word == "1") {
      AValue = true;
    } else if (word.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || word == "0") {
      AValue = false;
    } else {
      Fail(AKey, "must be true or false");
    }
  }

  void Pin(const char* AKey, std::string& AValue) {
    const auto text = RawText(AKey);
    if (!text) {
      return;
    }
    const std::string pin = text->trimmed().toStdString();
    if (!IsSha256Hex(pin)) {
      Fail(AKey, "must be 64 hexadecimal digits (the SHA-256 of the server's key)");
      return;
    }
    AValue = pin;
  }

  void Direction(const char* AKey, EnumTransDirection& AValue) {
    const auto text = RawText(AKey);
    if (!text) {
      return;
    }
    const QString word = text->trimmed();
    if (word.compare(QLatin1String("Upload"), Qt::CaseInsensitive) == 0) {
      AValue = EnumTransDirection::Upload;
    } else if (word.compare(QLatin1String("Download"), Qt::CaseInsensitive) == 0) {
      AValue = EnumTransDirection::Download;
    } else {
      Fail(AKey, "must be Upload or Download");
    }
  }

  void Fail(const char* AKey, const std::string& AWhat) {
    FResult.Errors.push_back(FFileName + ": " + AKey + " " + AWhat);
  }

private:
  // Gives nothing both for an absent key and for a refused one. The refusal is already recorded
  // here, so callers just return without adding an error.
  std::optional<QString> RawText(const char* AKey) {
    const QVariant value = FIni.value(QString::fromLatin1(AKey));
    if (!value.isValid()) {
      return std::nullopt;
    }
    // QSettings splits an unquoted value at its commas: Password=a,b arrives as the list "a", "b",
    // while Password="a,b" arrives as one string.
    if (value.typeId() == QMetaType::QStringList) {
      // Joining the parts again could not give back the spaces around the commas.
      Fail(AKey, "holds a comma: write the value in double quotes");
      return std::nullopt;
    }
    return value.toString();
  }

  std::string FFileName;
  QSettings FIni;
  TSettingsLoad& FResult;
};

// Mode 0640 has the group read bit, so the answer is true; 0600 has neither bit. When stat fails
// the answer is false and no warning follows.
bool ReadableByOthers(const std::string& AFileName) {
  struct stat info {};
  return ::stat(AFileName.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

} // namespace

TTransferSettings TransferSettingsOf(const TAppSettings& ASettings) {
  TTransferSettings settings;
  settings.Server = ASettings.Server;
  settings.Port = ASettings.Port;
  settings.UserName = ASettings.UserName;
  settings.Password = ASettings.Password;
  settings.ConnectTimeoutMS = ASettings.ConnectTimeoutMS;
  settings.ReadTimeoutMS = ASettings.ReadTimeoutMS;
  settings.AttemptCount = ASettings.AttemptCount;
  settings.AttemptIntervalMS = ASettings.AttemptIntervalMS;
  // A connection that has just stood is not asked whether it is alive before the login.
  settings.ProbePolicy = TProbePolicy::WhenQuiet;
  settings.Tls = ASettings.TlsContext;
  return settings;
}

std::shared_ptr<TTlsContext> TlsContextOf(const TAppSettings& ASettings) {
  if (!ASettings.Tls) {
    return nullptr;
  }
  TTlsClientConfig config;
  config.CaFile = ASettings.CaFile;
  config.PinSha256 = ASettings.PinSha256;
  // Nobody is asked here: a server without a record is refused with its key's digest.
  config.FirstUse.KnownServersFile = ASettings.KnownServersFile;
  return TTlsContext::Client(config);
}

std::string DefaultSettingsFile() {
  // The temporary object serves only to ask Qt for the path; nothing is set on it, so no file is
  // written.
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QString::fromLatin1(CSOrganization),
                   QString::fromLatin1(CSApplication))
      .fileName()
      .toStdString();
}

TSettingsLoad LoadSettings(const TSettingsSource& ASource) {
  TSettingsLoad result;
  TAppSettings& settings = result.Settings;
  const QFileInfo file(QString::fromStdString(ASource.FileName));
  bool passwordFromFile = false;
  if (!file.exists()) {
    if (ASource.Named) {
      result.Errors.push_back(ASource.FileName + ": no such file");
      return result;
    }
  } else if (!file.isFile() || !file.isReadable()) {
    result.Errors.push_back(ASource.FileName + ": cannot read the file");
    return result;
  } else {
    TIniReader ini(ASource.FileName, result);
    if (ini.Status() != QSettings::NoError) {
      result.Errors.push_back(ASource.FileName + ": not a readable INI file");
      return result;
    }
    ini.WarnAboutUnknownKeys();
    ini.Text(CSKeyAddress, settings.Server);
    ini.Number(CSKeyPort, settings.Port, 1, 65535);
    ini.Text(CSKeyUserName, settings.UserName);
    passwordFromFile = ini.Contains(CSKeyPassword);
    ini.Text(CSKeyPassword, settings.Password);
    // 0 would mean no limit at all to the connection: a silent server would hold the
    // transfer for ever.
    ini.Number(CSKeyConnectTimeoutMS, settings.ConnectTimeoutMS, 1,
               std::numeric_limits<int32_t>::max());
    ini.Number(CSKeyReadTimeoutMS, settings.ReadTimeoutMS, 1, std::numeric_limits<int32_t>::max());
    ini.Flag(CSKeyTls, settings.Tls);
    ini.Text(CSKeyCaFile, settings.CaFile);
    ini.Pin(CSKeyPinSha256, settings.PinSha256);
    // A CA file or a pin is a TLS setting: it never lets the connection go plain.
    settings.Tls = settings.Tls || !settings.CaFile.empty() || !settings.PinSha256.empty();
    if (!settings.CaFile.empty() && !settings.PinSha256.empty()) {
      ini.Fail(CSKeyPinSha256, "and Server/CaFile exclude each other: the pin alone would count");
    }
    ini.Direction(CSKeyDirection, settings.Direction);
    // A negative size would reach the job as a huge unsigned count; refuse it here, where
    // the user can still be told which key is wrong.
    ini.Number(CSKeyPacketSize, settings.PacketSize, 0, std::numeric_limits<int32_t>::max());
    ini.Text(CSKeySourceFile, settings.SourceFile);
    ini.Text(CSKeyTargetFile, settings.TargetFile);
    ini.Number(CSKeyAttemptCount, settings.AttemptCount, 1, 65535);
    ini.Number(CSKeyAttemptIntervalMS, settings.AttemptIntervalMS, 0, 65535);
    if (passwordFromFile && ReadableByOthers(ASource.FileName)) {
      result.Warnings.push_back("warning: " + ASource.FileName +
                                " holds the password and is readable by group or others; "
                                "chmod 600 it");
    }
  }
  settings.KnownServersFile = DefaultKnownServersFile();
  if (result.Errors.empty()) {
    try {
      settings.TlsContext = TlsContextOf(settings);
    } catch (const std::exception& e) {
      result.Errors.push_back(ASource.FileName + ": " +
                              (settings.CaFile.empty() ? CSKeyTls : CSKeyCaFile) + ": " + e.what());
    }
  }
  if (!passwordFromFile) {
    if (ASource.EnvironmentPassword) {
      settings.Password = *ASource.EnvironmentPassword;
    } else {
      result.Warnings.push_back("warning: no password: set Password in the [Server] section of " +
                                ASource.FileName +
                                " or the OSTRELL_PASSWORD environment variable; the server "
                                "will refuse the login");
    }
  }
  return result;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& AArgs) {
  TCommandLine result;
  CLI::App app;
  app.add_option_function<std::string>(
      "--config", [&](const std::string& AValue) { result.ConfigFile = AValue; });
  // CLI11 registers its own -h,--help, which ends parsing with an exception. Called without a name
  // this removes it, and it must come first, because adding a second option of the same name
  // throws.
  app.set_help_flag();
  app.add_flag("-h,--help", result.Help);
  app.add_flag("--version", result.Version);
  result.Error = ParseWindowArguments(app, AArgs);
  return result;
}

std::string HelpText() {
  return "Usage: ostrell [--config FILE]\n"
         "\n"
         "Opens a window whose button starts a transfer with the settings of FILE, or of\n" +
         DefaultSettingsFile() +
         " when no FILE is given.\n"
         "\n"
         "  [Server]   Address, Port, UserName, Password, ConnectTimeoutMS, ReadTimeoutMS\n"
         "             (time-outs in ms, 60000 each by default), TLS (true or false),\n"
         "             CaFile, PinSha256\n"
         "  [Transfer] Direction (Upload or Download), PacketSize, SourceFile, TargetFile,\n"
         "             AttemptCount, AttemptIntervalMS\n"
         "\n"
         "Without Password in the file the password is taken from OSTRELL_PASSWORD.\n"
         "Settings that cannot be used are shown in the window, whose button then stays\n"
         "disabled. Escape, the Cancel button or the window's context menu cancels the\n"
         "running transfers.\n"
         "Qt's own options (-platform NAME, ...) are accepted too.\n";
}

} // namespace ostrell
