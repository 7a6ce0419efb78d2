#pragma once

#include "app/AppSettings.h"
#include "ostrell/jobs/filetransopera.h"

#include <QColor>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QPalette;

namespace Ui {
class Form1;
}

namespace ostrell {

class IJobClock;

// What the user wants after a failure left an event handler.
enum class TFailureChoice { GoOn, EndProgram };
using TFailurePrompt = std::function<TFailureChoice(QWidget* AParent, const QString& AText)>;

// The default prompt: a modal message box with "Go on" and "End program".
TFailureChoice AskAboutFailure(QWidget* AParent, const QString& AText);

// Qt's palettes have no role for errors: a red that reads well on APalette's window colour.
QColor ErrorColour(const QPalette& APalette);

// The program's one window. Its button starts a transfer with the settings through a new
// TOstrell; below the button it shows the latest transfer: a headline (what is happening,
// the reason of the last failure, or the outcome), the job's own text or the countdown to
// the next attempt, the bar and the bytes. It redraws when a facade reports a change, at most
// ten times a second, and not at all while nothing changes.
//
// The window owns every facade it creates. It lets go of those that are neither the latest
// nor busy as it refreshes, and of all of them when it closes: their destructors cancel and
// join the running jobs while this thread keeps serving the jobs' last reports.
class TForm1 : public QWidget {
  Q_OBJECT

public:
  explicit TForm1(TAppSettings ASettings, QWidget* AParent = nullptr);
  ~TForm1() override;

  // The settings could not be used: the window shows AErrors and its button starts nothing.
  void ShowSettingsErrors(const std::vector<std::string>& AErrors);

  // The tests answer the prompt themselves; a modal box would wait for a user.
  void SetFailurePrompt(TFailurePrompt APrompt) { FFailurePrompt = std::move(APrompt); }
  // The clock of the jobs started from now on; not owned, it must outlive them.
  void SetJobClock(IJobClock& AClock) { FJobClock = &AClock; }

  // The facade whose job the window shows, or nullptr before the first started job.
  TOstrell* LatestFacade() const;
  size_t FacadeCount() const { return FJobs.size(); }
  // How often the window has redrawn its display of the transfers.
  int RefreshCount() const { return FRefreshCount; }

  // Starts one transfer. A job that cannot be started raises the failure that the click's
  // boundary shows through the failure prompt.
  void Button1Click();
  // The Cancel action: cancels every running job of the window and returns once they have
  // ended.
  void CancelTransfers();

protected:
  void closeEvent(QCloseEvent* AEvent) override;

private:
  // One click's transfer. Held shared, so that a cancel in progress keeps its facade alive
  // while the events that run meanwhile (a close, a refresh) let go of the list.
  struct TJob {
    std::unique_ptr<TOstrell> Facade;
    bool CancelRequested = false;
    // Seen as it was reported: a cancel that comes too late overwrites the facade's status.
    bool Completed = false;
  };

  // What the lines below the bar say about a job.
  struct TJobText {
    QString Headline;
    bool Error = false; // the headline is a failure's
    QString Detail;
  };

  void HandleClick();
  void HandleFailure(const QString& AText);
  void NoteChange(TJob& AJob);
  void RequestRefresh();
  void Refresh();
  void ShowState();
  void ShowIdle();
  void ShowJob(const TJob& AJob, int ABusyOthers);
  TJobText DescribeJob(const TJob& AJob, bool ABusy, bool ACompleted) const;
  void ShowHeadline(const QString& AText, bool AError);
  void ShowLine(QLabel& ALabel, const QString& AText, const QString& AToolTip, bool AMuted);
  void ReleaseIdleJobs();
  void ReleaseJobs();

  std::unique_ptr<Ui::Form1> FUi;
  QAction* FCancelAction = nullptr;
  TAppSettings FSettings;
  bool FSettingsUsable = true;
  TFailurePrompt FFailurePrompt;
  IJobClock* FJobClock = nullptr;
  std::vector<std::shared_ptr<TJob>> FJobs;
  QTimer FRefreshTimer;
  QElapsedTimer FSinceRefresh;
  int FRefreshCount = 0;
  // Set while the jobs are being released or cancelled; the jobs' last reports run
  // meanwhile, and with them any other queued event, a click or a close included.
  bool FReleasing = false;
  bool FCancelling = false;
};

} // namespace ostrell
