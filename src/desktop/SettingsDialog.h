#pragma once

#include "desktop/DesktopSettings.h"

#include <QDialog>

class QComboBox;
class QSpinBox;

namespace ostrell {

// The settings a user changes from the window: transfers at once, attempts and the pause
// between them, the time-outs, and what to do with files that exist at a target. OK writes
// them to the settings file; the window applies them (the time-outs from the next
// connection on).
class TSettingsDialog final : public QDialog {
  Q_OBJECT

public:
  TSettingsDialog(TDesktopSettings& ASettings, QWidget* AParent = nullptr);

  // Writes what the fields hold to the settings.
  void Store();

  void accept() override;

private:
  TDesktopSettings& FSettings;
  QSpinBox* FParallel;
  QSpinBox* FAttempts;
  QSpinBox* FPause;
  QSpinBox* FConnectTimeout;
  QSpinBox* FReadTimeout;
  QComboBox* FExisting;
};

} // namespace ostrell
