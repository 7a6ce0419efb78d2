#include "desktop/PasswordStore.h"

#include <qt6keychain/keychain.h>

namespace ostrell {

namespace {

const QString CSService = QStringLiteral("ostrell-desktop");
// Read to find out whether a keyring answers at all; nothing is ever written under it.
const QString CSProbeKey = QStringLiteral("ostrell-desktop keyring probe");

template <typename TJob> TJob* NewJob(const QString& AKey) {
  auto* job = new TJob(CSService);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(AKey);
  return job;
}

} // namespace

void TKeychainPasswordStore::Probe(TProbeDone ADone) {
  auto* job = NewJob<QKeychain::ReadPasswordJob>(CSProbeKey);
  QObject::connect(job, &QKeychain::Job::finished, [ADone](QKeychain::Job* AJob) {
    const QKeychain::Error error = AJob->error();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
      ADone(QString());
      return;
    }
    ADone(QStringLiteral("No keyring of the desktop answered (%1), and passwords are never "
                         "kept in a plain file.")
              .arg(AJob->errorString()));
  });
  job->start();
}

void TKeychainPasswordStore::Read(const QString& AKey, TReadDone ADone) {
  auto* job = NewJob<QKeychain::ReadPasswordJob>(AKey);
  QObject::connect(job, &QKeychain::Job::finished, [ADone](QKeychain::Job* AJob) {
    if (AJob->error() != QKeychain::NoError) {
      ADone(std::nullopt);
      return;
    }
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

QString PasswordKey(const QString& AUser, const QString& AHost, int APort) {
  return QStringLiteral("%1@%2:%3").arg(AUser, AHost).arg(APort);
}

} // namespace ostrell
