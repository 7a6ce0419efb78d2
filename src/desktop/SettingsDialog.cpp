/*
 * Builds a modal-style form for transfer and connection settings and writes the values back only
 * when the user confirms. The constructor fills each field from the settings object, turning
 * milliseconds into whole seconds. Nothing is stored while the user edits: OK reaches the accept
 * override, which calls Store before the dialog closes, while Cancel goes to reject and leaves the
 * settings as they were.
 */
#include "desktop/SettingsDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace ostrell {

namespace {

QSpinBox* Spin(int AMin, int AMax, int AValue, const QString& ASuffix, const QString& AName,
               QWidget* AParent) {
  auto* spin = new QSpinBox(AParent);
  // The range must come before the value: a QSpinBox starts with 0 to 99 and clamps what it is
  // given, so a value of 300 set first would end as 99.
  spin->setRange(AMin, AMax);
  spin->setValue(AValue);
  spin->setSuffix(ASuffix);
  spin->setAccessibleName(AName);
  return spin;
}

} // namespace

TSettingsDialog::TSettingsDialog(TDesktopSettings& ASettings, QWidget* AParent)
    : QDialog(AParent), FSettings(ASettings) {
  setWindowTitle(QStringLiteral("Settings"));
  setAccessibleName(QStringLiteral("Settings"));
  const auto seconds = [](uint32_t AMilliseconds) {
    // Rounds up, so a time-out below one second does not show as 0: 1 ms gives 1, 1500 ms gives 2,
    // 2000 ms stays 2. Confirming then stores the rounded value, 2000 for 1500.
    return static_cast<int>((AMilliseconds + 999) / 1000);
  };
  FParallel = Spin(1, TDesktopSettings::CIMaxParallel, FSettings.Parallel(), {},
                   QStringLiteral("Transfers at once"), this);
  FAttempts = Spin(1, TDesktopSettings::CIMaxAttemptCount, FSettings.AttemptCount(), {},
                   QStringLiteral("Attempts"), this);
  // Unlike the other fields this one may be 0, which means no pause.
  FPause = Spin(0, TDesktopSettings::CIMaxAttemptIntervalMS / 1000,
                seconds(static_cast<uint32_t>(FSettings.AttemptIntervalMS())), QStringLiteral(" s"),
                QStringLiteral("Pause between attempts"), this);
  FConnectTimeout =
      Spin(1, TDesktopSettings::CIMaxTimeoutMS / 1000, seconds(FSettings.ConnectTimeoutMS()),
           QStringLiteral(" s"), QStringLiteral("Connect time-out"), this);
  FReadTimeout =
      Spin(1, TDesktopSettings::CIMaxTimeoutMS / 1000, seconds(FSettings.ReadTimeoutMS()),
           QStringLiteral(" s"), QStringLiteral("Read time-out"), this);
  FExisting = new QComboBox(this);
  FExisting->setAccessibleName(QStringLiteral("Files that exist"));
  // In the order of TExistingFiles.
  FExisting->addItems({QStringLiteral("Ask about each"), QStringLiteral("Overwrite them"),
                       QStringLiteral("Skip them")});
  // The index is the enum's value, and Store casts it back, so the entries above and
  // TExistingFiles must change together.
  FExisting->setCurrentIndex(static_cast<int>(FSettings.ExistingFiles()));

  FAttempts->setToolTip(QStringLiteral("How often a file is tried when the connection breaks; "
                                       "any other failure ends it at once"));
  FConnectTimeout->setToolTip(QStringLiteral("From the next connection on"));
  FReadTimeout->setToolTip(QStringLiteral("How long the server may stay silent; from the next "
                                          "connection on"));
  FExisting->setToolTip(QStringLiteral("What a transfer does with a file that exists at its "
                                       "target, unless you answer otherwise"));

  auto* transfers = new QGroupBox(QStringLiteral("Transfers"), this);
  auto* transferForm = new QFormLayout(transfers);
  transferForm->addRow(QStringLiteral("Transfers at &once:"), FParallel);
  transferForm->addRow(QStringLiteral("&Attempts per file:"), FAttempts);
  transferForm->addRow(QStringLiteral("&Pause between attempts:"), FPause);
  transferForm->addRow(QStringLiteral("Files that &exist at the target:"), FExisting);
  auto* network = new QGroupBox(QStringLiteral("Connection"), this);
  auto* networkForm = new QFormLayout(network);
  networkForm->addRow(QStringLiteral("&Connect time-out:"), FConnectTimeout);
  networkForm->addRow(QStringLiteral("&Read time-out:"), FReadTimeout);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // accept is virtual, so this connection ends in the override below, which stores first.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(transfers);
  layout->addWidget(network);
  layout->addWidget(buttons);
}

void TSettingsDialog::Store() {
  FSettings.SetTransfers(FParallel->value(), FAttempts->value(), FPause->value() * 1000);
  // The cast comes before the multiplication, so the product is computed unsigned.
  FSettings.SetTimeouts(static_cast<uint32_t>(FConnectTimeout->value()) * 1000,
                        static_cast<uint32_t>(FReadTimeout->value()) * 1000);
  FSettings.SetExistingFiles(static_cast<TExistingFiles>(FExisting->currentIndex()));
  FSettings.Sync();
}

void TSettingsDialog::accept() {
  // Stored before the base class closes the dialog and emits accepted, so whoever reacts to that
  // finds the new values.
  Store();
  QDialog::accept();
}

} // namespace ostrell
