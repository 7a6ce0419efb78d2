#pragma once

#include "app/AppSettings.h"
#include "jobs/filetransopera.h"

#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class Form1;
}

namespace ostrell {

// What the user wants after a failure left an event handler.
enum class TFailureChoice { GoOn, EndProgram };
using TFailurePrompt = std::function<TFailureChoice(QWidget* AParent, const QString& AText)>;

// The default prompt: a modal message box with "Go on" and "End program".
TFailureChoice AskAboutFailure(QWidget* AParent, const QString& AText);

// The program's one window. Its button starts a transfer with the settings through a new
// TOstrell; below the button it shows the state of the latest transfer, read from that
// facade by a timer, since the facade notifies nobody by itself.
//
// The window owns every facade it creates. It lets go of those that are neither the latest
// nor busy as it refreshes, and of all of them when it closes: their destructors cancel and
// join the running jobs while this thread keeps serving the jobs' last reports.
class TForm1 : public QWidget {
  Q_OBJECT

public:
  explicit TForm1(TAppSettings ASettings, QWidget* AParent = nullptr);
  ~TForm1() override;

  // The tests answer the prompt themselves; a modal box would wait for a user.
  void SetFailurePrompt(TFailurePrompt APrompt) { FFailurePrompt = std::move(APrompt); }

  // The facade whose job the window shows, or nullptr before the first started job.
  TOstrell* LatestFacade() const;
  size_t FacadeCount() const { return FFacades.size(); }

  // Starts one transfer. A job that cannot be started raises the failure that the click's
  // boundary shows through the failure prompt.
  void Button1Click();

protected:
  void showEvent(QShowEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

private:
  void HandleClick();
  void HandleFailure(const QString& AText);
  void ShowState();
  void ShowIdle();
  void ShowStatusText(const QString& AText);
  void ReleaseIdleFacades();
  void ReleaseFacades();

  std::unique_ptr<Ui::Form1> FUi;
  TAppSettings FSettings;
  TFailurePrompt FFailurePrompt;
  QTimer FRefreshTimer;
  std::vector<std::unique_ptr<TOstrell>> FFacades;
  // Set while the facades are being released; the jobs' last reports run meanwhile, and
  // with them any other queued event, a click included.
  bool FReleasing = false;
};

} // namespace ostrell
