/*
 * Keeps passwords in the desktop's keyring through QtKeychain. Each call creates one job, connects
 * a callback to its finished signal and then starts it, so the answer comes after the call has
 * returned. The callback turns the job's error code into what the interface promises: an empty
 * text for success, or no value for a failed read. The store holds no state of its own, and the
 * jobs delete themselves.
 */
#include "desktop/PasswordStore.h"

#include <qt6keychain/keychain.h>

namespace ostrell {

namespace {

// Every job uses this name, and entries are found by it together with the key; changing it would
// leave stored passwords unreachable.
const QString CSService = QStringLiteral("ostrell-desktop");
// Read to find out whether a keyring answers at all; nothing is ever written under it.
const QString CSProbeKey = QStringLiteral("ostrell-desktop keyring probe");

// The job deletes itself after it has finished, so callers must not delete it. With the insecure
// fallback off, a missing keyring gives an error instead of a plain settings file. The caller
// connects first and starts the job last.
template <typename TJob> TJob* NewJob(const QString& AKey) {
  auto* job = new TJob(CSService);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(AKey);
  return job;
}

// Why the keyring cannot be used, in words for the tooltip. QtKeychain's own text is often
// just "Unknown error", so the code speaks first.
QString KeyringTrouble(const QKeychain::Job& AJob) {
  QString text;
  switch (AJob.error()) {
  case QKeychain::NoBackendAvailable:
    text = QStringLiteral("no keyring service (Secret Service or KWallet) is running");
    break;
  case QKeychain::AccessDenied:
  case QKeychain::AccessDeniedByUser:
    text = QStringLiteral("the keyring refused access");
    break;
  case QKeychain::NotImplemented:
    text = QStringLiteral("this system has no keyring QtKeychain can use");
    break;
  default:
    text = QStringLiteral("no keyring answered (is a D-Bus session running?)");
    break;
  }
  const QString detail = AJob.errorString();
  // A useful detail follows the plain words, as in "the keyring refused access: " and the detail;
  // an empty or generic one is dropped.
  if (!detail.isEmpty() && detail != QStringLiteral("Unknown error")) {
    text += QStringLiteral(": ") + detail;
  }
  return text;
}

} // namespace

void TKeychainPasswordStore::Probe(TProbeDone ADone) {
  auto* job = NewJob<QKeychain::ReadPasswordJob>(CSProbeKey);
  QObject::connect(job, &QKeychain::Job::finished, [ADone](QKeychain::Job* AJob) {
    const QKeychain::Error error = AJob->error();
    // Not finding the probe entry is the usual good outcome: the keyring had to answer to say so.
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
      ADone(QString());
      return;
    }
    ADone(QStringLiteral("Passwords are kept only in the desktop's keyring, and %1.")
              .arg(KeyringTrouble(*AJob)));
  });
  job->start();
}

void TKeychainPasswordStore::Read(const QString& AKey, TReadDone ADone) {
  auto* job = NewJob<QKeychain::ReadPasswordJob>(AKey);
  QObject::connect(job, &QKeychain::Job::finished, [ADone](QKeychain::Job* AJob) {
    // A missing entry and a keyring error look the same to the caller. A stored empty password
    // still comes back as a value.
    if (AJob->error() != QKeychain::NoError) {
      ADone(std::nullopt);
      return;
    }
    // The cast holds because this callback is connected to a ReadPasswordJob only.
    ADone(static_cast<QKeychain::ReadPasswordJob*>(AJob)->textData());
  });
  job->start();
}

void TKeychainPasswordStore::Write(const QString& AKey, const QString& APassword, TDone ADone) {
  auto* job = NewJob<QKeychain::WritePasswordJob>(AKey);
  job->setTextData(APassword);
  QObject::connect(job, &QKeychain::Job::finished, [ADone](QKeychain::Job* AJob) {
    ADone(AJob->error() == QKeychain::NoError ? QString() : AJob->errorString());
  });
  job->start();
}

void TKeychainPasswordStore::Remove(const QString& AKey, TDone ADone) {
  auto* job = NewJob<QKeychain::DeletePasswordJob>(AKey);
  QObject::connect(job, &QKeychain::Job::finished, [ADone](QKeychain::Job* AJob) {
    const QKeychain::Error error = AJob->error();
    ADone(error == QKeychain::NoError || error == QKeychain::EntryNotFound ? QString()
                                                                           : AJob->errorString());
  });
  job->start();
}

// User "u" on host "h" with port 22 gives "u@h:22". Stored passwords are found by this exact text,
// so a new format would lose them.
QString PasswordKey(const QString& AUser, const QString& AHost, int APort) {
  return QStringLiteral("%1@%2:%3").arg(AUser, AHost).arg(APort);
}

} // namespace ostrell
