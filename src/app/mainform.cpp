#include "app/mainform.h"

#include "ostrell/platform/Exception.h"
#include "ostrell/platform/ServerTrust.h"
#include "platform/Convert.h"
#include "ui_mainform.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTextDocument>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>

namespace ostrell {

namespace {

const char* const CSSafecallText = "Exception in safecall method";
const char* const CSUnknownFailureText = "Unknown failure";

// uic applies only the size of a top-level widget's stored geometry; the position is ours.
constexpr int CFormLeft = 348;
constexpr int CFormTop = 180;

// At most ten redraws a second, however often the jobs report.
constexpr int CMinRefreshMS = 100;

const QChar CEllipsis(0x2026);
const QChar CZeroWidthSpace(0x200B);
const QString CSSeparator = QStringLiteral(" \u00B7 ");

// What a click will do, in a line that fits the window with the default settings.
QString IdleText(const TAppSettings& ASettings) {
  const QString text = ASettings.Direction == EnumTransDirection::Download
                           ? QStringLiteral("Download %1 from %2:%3")
                           : QStringLiteral("Upload %1 to %2:%3");
  return text
      .arg(QString::fromStdString(ASettings.SourceFile), QString::fromStdString(ASettings.Server))
      .arg(ASettings.Port);
}

QString RunningText(const TAppSettings& ASettings) {
  const QString text = ASettings.Direction == EnumTransDirection::Download
                           ? QStringLiteral("Downloading %1 from %2:%3")
                           : QStringLiteral("Uploading %1 to %2:%3");
  return text
      .arg(QFileInfo(QString::fromStdString(ASettings.SourceFile)).fileName(),
           QString::fromStdString(ASettings.Server))
      .arg(ASettings.Port);
}

// Failure texts of the network layer span lines ("Socket Error # 111" CR LF "Connection
// refused."); a status line reads them as one.
QString OneLine(const std::string& AText) {
  return QString::fromStdString(AText).simplified();
}

// What the user can do about a failure of AKind, where the reason alone does not say; APeer
// is what known_servers said about an untrusted server.
QString Hint(TFailureKind AKind, const TPeerCheck* APeer, const TAppSettings& ASettings) {
  switch (AKind) {
  case TFailureKind::Untrusted:
    if (APeer != nullptr && APeer->Trust == TPeerTrust::Unknown) {
      return QStringLiteral("\nTo trust it, answer yes to ostrell-cli --tls once, or set CaFile or "
                            "PinSha256 in [Server]. Its key is %1; the keys of known servers are "
                            "in %2.")
          .arg(QString::fromStdString(APeer->Digest), QString::fromStdString(APeer->File));
    }
    if (APeer != nullptr && APeer->Trust == TPeerTrust::Changed) {
      return QStringLiteral("\nSomeone may be intercepting the connection. If the new key %1 is "
                            "known to be right, delete line %2 of %3.")
          .arg(QString::fromStdString(APeer->Digest))
          .arg(APeer->Line)
          .arg(QString::fromStdString(APeer->File));
    }
    return {};
  case TFailureKind::Unreachable:
    return QStringLiteral("\nIs the server running on %1:%2?")
        .arg(QString::fromStdString(ASettings.Server))
        .arg(ASettings.Port);
  case TFailureKind::LoginRefused:
    return QStringLiteral("\nCheck the user name and the password.");
  default:
    return {};
  }
}

// What the window says first about a server that known_servers refused: short, so that it
// fits above the hint; the hint has the key and the file.
QString TrustReason(const TPeerCheck& APeer) {
  if (APeer.Trust == TPeerTrust::Changed) {
    return QStringLiteral("THE SERVER'S KEY HAS CHANGED since line %1 of known_servers recorded it")
        .arg(APeer.Line);
  }
  return QStringLiteral("the server's key is not known (%1)")
      .arg(QString::fromStdString(APeer.Reason));
}

QString BytesText(const TLiveProgress& ALive, double ASpeed, bool ABusy) {
  if (ALive.TotalBytes < 0) {
    return {};
  }
  std::string text = FormatBytes(ALive.DoneBytes) + " of " + FormatBytes(ALive.TotalBytes);
  // No speed is known before the job's meter has a moment's worth of data, and the last
  // one says nothing once the job has ended.
  if (ABusy && std::isfinite(ASpeed) && ASpeed > 0) {
    text += ", " + FormatBytes(std::llround(ASpeed)) + "/s";
  }
  return QString::fromStdString(text);
}

// Lets a long path break at its separators when a label wraps; a word is never split.
QString Breakable(QString AText) {
  return AText.replace(QLatin1Char('/'), QString(QLatin1Char('/')) + CZeroWidthSpace);
}

// The longest beginning of AText that fits ALabel as it wraps, with an ellipsis when cut.
QString FitWrapped(const QLabel& ALabel, const QString& AText) {
  const QFontMetrics metrics = ALabel.fontMetrics();
  const QRect room = ALabel.contentsRect();
  const auto fits = [&](const QString& AOption) {
    return metrics.boundingRect(room, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, AOption)
               .height() <= room.height();
  };
  if (fits(AText)) {
    return AText;
  }
  qsizetype low = 0;
  qsizetype high = AText.size();
  while (low < high) {
    const qsizetype middle = (low + high + 1) / 2;
    if (fits(AText.left(middle) + CEllipsis)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return AText.left(low) + CEllipsis;
}

// A tool tip that looks like markup would be shown as markup: a server's message is text.
QString PlainToolTip(const QString& AText) {
  if (!Qt::mightBeRichText(AText)) {
    return AText;
  }
  return QStringLiteral("<p style='white-space:pre-wrap'>") + AText.toHtmlEscaped() +
         QStringLiteral("</p>");
}

} // namespace

TFailureChoice AskAboutFailure(QWidget* AParent, const QString& AText) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), AText,
                  QMessageBox::NoButton, AParent);
  QPushButton* const goOn = box.addButton(QStringLiteral("Go on"), QMessageBox::AcceptRole);
  QPushButton* const end =
      box.addButton(QStringLiteral("End program"), QMessageBox::DestructiveRole);
  box.setDefaultButton(goOn);
  box.setEscapeButton(goOn);
  box.exec();
  return box.clickedButton() == end ? TFailureChoice::EndProgram : TFailureChoice::GoOn;
}

QColor ErrorColour(const QPalette& APalette) {
  const bool dark = APalette.color(QPalette::Window).lightness() < 128;
  return dark ? QColor(0xff, 0x7b, 0x72) : QColor(0xc0, 0x1c, 0x28);
}

TForm1::TForm1(TAppSettings ASettings, QWidget* AParent)
    : QWidget(AParent), FUi(std::make_unique<Ui::Form1>()), FSettings(std::move(ASettings)),
      FFailurePrompt(AskAboutFailure), FRefreshTimer(this) {
  FUi->setupUi(this);
  move(CFormLeft, CFormTop);
  for (QLabel* label : {FUi->StatusLabel, FUi->DetailLabel, FUi->SpeedLabel}) {
    // A server's message is shown as it is, never as markup.
    label->setTextFormat(Qt::PlainText);
  }
  connect(FUi->Button1, &QPushButton::clicked, this, &TForm1::HandleClick);

  // One action behind Escape, the window's context menu and the small button; the button
  // sits beside Button1 and leaves it where it is.
  FCancelAction = new QAction(QStringLiteral("Cancel"), this);
  FCancelAction->setShortcut(QKeySequence(Qt::Key_Escape));
  FCancelAction->setShortcutContext(Qt::WindowShortcut);
  FCancelAction->setToolTip(QStringLiteral("Cancel the running transfers (Esc)"));
  FCancelAction->setEnabled(false);
  addAction(FCancelAction);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  FUi->CancelButton->setDefaultAction(FCancelAction);
  connect(FCancelAction, &QAction::triggered, this, &TForm1::CancelTransfers);

  FRefreshTimer.setSingleShot(true);
  FRefreshTimer.setTimerType(Qt::PreciseTimer);
  connect(&FRefreshTimer, &QTimer::timeout, this, &TForm1::Refresh);
  ShowIdle();
}

TForm1::~TForm1() {
  ReleaseJobs();
}

void TForm1::ShowSettingsErrors(const std::vector<std::string>& AErrors) {
  FSettingsUsable = false;
  FUi->Button1->setEnabled(false);
  FCancelAction->setEnabled(false);
  FUi->DetailLabel->hide();
  FUi->ProgressBar->hide();
  FUi->SpeedLabel->hide();
  // The whole space below the buttons is the message's.
  QLabel& label = *FUi->StatusLabel;
  label.setGeometry(label.x(), label.y(), label.width(), height() - label.y() - label.x() / 2);
  QString text = QStringLiteral("The settings cannot be used; correct them and start "
                                "ostrell again.");
  for (const std::string& error : AErrors) {
    text += QLatin1Char('\n') + QString::fromStdString(error);
  }
  ShowHeadline(text, true);
}

TOstrell* TForm1::LatestFacade() const {
  return FJobs.empty() ? nullptr : FJobs.back()->Facade.get();
}

void TForm1::Button1Click() {
  if (FReleasing || !FSettingsUsable) {
    return;
  }
  auto job = std::make_shared<TJob>();
  job->Facade = std::make_unique<TOstrell>();
  TOstrell& facade = *job->Facade;
  // The library's own retry loop, countdown after the last attempt included: the window
  // shows it as it is.
  facade.SetSettings(TransferSettingsOf(FSettings));
  if (FJobClock != nullptr) {
    facade.SetClock(*FJobClock);
  }
  // The job lives in the list until the facade is released, and the facade calls only
  // while it lives.
  TJob* const reporting = job.get();
  facade.SetOnChange([this, reporting] { NoteChange(*reporting); });
  FJobs.reserve(FJobs.size() + 1); // so that keeping the started job cannot fail
  const int32_t status = facade.TransportFile(
      FSettings.Server, FSettings.Port, FSettings.UserName, FSettings.Password, FSettings.Direction,
      FSettings.PacketSize, FSettings.SourceFile, FSettings.TargetFile);
  if (status < 0) {
    // The facade started nothing; the window goes on showing the previous job.
    throw Exception(CSSafecallText);
  }
  FJobs.push_back(std::move(job));
  RequestRefresh();
}

void TForm1::CancelTransfers() {
  if (FCancelling || FReleasing) {
    return;
  }
  std::vector<std::shared_ptr<TJob>> running;
  for (const auto& job : FJobs) {
    if (job->Facade->Busy()) {
      job->CancelRequested = true;
      running.push_back(job);
    }
  }
  if (running.empty()) {
    return;
  }
  FCancelling = true;
  FCancelAction->setEnabled(false);
  // Shown while the jobs wind down: waiting for them serves this thread's events.
  RequestRefresh();
  for (const auto& job : running) {
    job->Facade->CancelAll();
  }
  FCancelling = false;
  RequestRefresh();
}

// Qt lets no exception pass through its event handling, so the click's failures end here,
// where the toolkit's own handling would have caught them.
void TForm1::HandleClick() {
  try {
    Button1Click();
  } catch (const std::exception& e) {
    HandleFailure(QString::fromStdString(e.what()));
  } catch (...) {
    HandleFailure(QString::fromLatin1(CSUnknownFailureText));
  }
}

void TForm1::HandleFailure(const QString& AText) {
  if (FFailurePrompt(this, AText) == TFailureChoice::EndProgram) {
    // The event loop ends; main then releases the window, and with it the running jobs.
    QCoreApplication::exit(1);
  }
}

void TForm1::closeEvent(QCloseEvent* AEvent) {
  ReleaseJobs();
  QWidget::closeEvent(AEvent);
}

// Runs inside the job's report, on this thread, while the job waits for it: note what a
// later cancel could overwrite, and leave the drawing for later.
void TForm1::NoteChange(TJob& AJob) {
  if (AJob.Facade->Status() == EnumTransStatus::Completed) {
    AJob.Completed = true;
  }
  RequestRefresh();
}

void TForm1::RequestRefresh() {
  if (FRefreshTimer.isActive()) {
    return; // the refresh that is due reads the state as it is by then
  }
  const qint64 since = FSinceRefresh.isValid() ? FSinceRefresh.elapsed() : CMinRefreshMS;
  FRefreshTimer.start(
      static_cast<int>(std::clamp<qint64>(CMinRefreshMS - since, 0, CMinRefreshMS)));
}

void TForm1::Refresh() {
  FSinceRefresh.start();
  ++FRefreshCount;
  ShowState();
}

void TForm1::ShowState() {
  if (!FSettingsUsable) {
    return;
  }
  ReleaseIdleJobs();
  int busy = 0;
  bool ending = false;
  bool latestBusy = false;
  for (const auto& job : FJobs) {
    TOstrell& facade = *job->Facade;
    if (facade.Busy()) {
      ++busy;
      // The job's last report: its thread ends right after it, without another report.
      ending = ending || facade.State().Phase == TJobPhase::Ended;
      if (job == FJobs.back()) {
        latestBusy = true;
      }
    }
  }
  FCancelAction->setEnabled(busy > 0 && !FCancelling);
  if (FJobs.empty()) {
    ShowIdle();
  } else {
    ShowJob(*FJobs.back(), busy - (latestBusy ? 1 : 0));
  }
  if (ending) {
    // Nothing reports a job's end after its last text: look once more.
    RequestRefresh();
  }
}

void TForm1::ShowIdle() {
  if (!FSettingsUsable) {
    return;
  }
  FCancelAction->setEnabled(false);
  ShowHeadline(IdleText(FSettings), false);
  ShowLine(*FUi->DetailLabel, {}, {}, true);
  FUi->ProgressBar->setValue(0);
  ShowLine(*FUi->SpeedLabel, {}, {}, false);
}

TForm1::TJobText TForm1::DescribeJob(const TJob& AJob, bool ABusy, bool ACompleted) const {
  const TOstrell& facade = *AJob.Facade;
  const int attempts = std::max(1, facade.Attempts());
  const int attemptCount = FSettings.AttemptCount;
  const TFailureKind kind = facade.LastErrorKind();
  const bool failed = !facade.LastError().empty() ||
                      (kind != TFailureKind::None && kind != TFailureKind::Cancelled);
  const std::string_view kindName = FailureKindName(kind);
  const TFailure failure = facade.State().Failure;
  const QString reason =
      kind == TFailureKind::Untrusted && failure.Peer ? TrustReason(*failure.Peer)
      : facade.LastError().empty()
          ? QString::fromLatin1(kindName.data(), static_cast<qsizetype>(kindName.size()))
          : OneLine(facade.LastError());
  const QString explained = reason + Hint(kind, failure.Peer.get(), FSettings);

  TJobText text;
  text.Detail = OneLine(facade.Msg());
  if (ABusy && AJob.CancelRequested) {
    text.Headline = QStringLiteral("Cancelling") + CEllipsis;
  } else if (ABusy && failed) {
    // The reason stays the headline while the pause counts down and while the next attempt
    // runs; the line below says what happens meanwhile.
    const TJobState state = facade.State();
    const bool pausing = state.CountdownSeconds >= 0;
    // The next attempt runs once the job has begun one after the attempt that failed.
    const bool nextRunning = !pausing && state.Attempt > state.FailedAttempt &&
                             facade.Status() == EnumTransStatus::Transporting;
    const int failedAttempt = std::max(1, state.FailedAttempt > 0 ? state.FailedAttempt : attempts);
    text.Headline = QStringLiteral("Attempt %1 of %2 failed: %3")
                        .arg(failedAttempt)
                        .arg(attemptCount)
                        .arg(explained);
    text.Error = true;
    std::optional<int> seconds;
    if (pausing) {
      seconds = state.CountdownSeconds;
    } else if (!nextRunning && state.Status != tsRetransporting &&
               state.Phase != TJobPhase::Ended) {
      // The attempt has just failed and the pause begins; its first count comes after a
      // second.
      seconds = FSettings.AttemptIntervalMS / 1000 + 1;
    }
    if (nextRunning) {
      // The job's text is still the abort of the attempt before.
      text.Detail =
          QStringLiteral("Trying again: attempt %1 of %2").arg(attempts).arg(attemptCount);
    } else if (seconds) {
      text.Detail = failedAttempt < attemptCount
                        ? QStringLiteral("Attempt %1 of %2 in %3 s")
                              .arg(failedAttempt + 1)
                              .arg(attemptCount)
                              .arg(*seconds)
                        : QStringLiteral("No attempt left, ending in %1 s").arg(*seconds);
    }
  } else if (ABusy) {
    text.Headline = RunningText(FSettings);
  } else if (ACompleted) {
    text.Headline = QStringLiteral("Completed");
  } else if (AJob.CancelRequested || facade.Status() == EnumTransStatus::Cancel ||
             kind == TFailureKind::Cancelled) {
    text.Headline = QStringLiteral("Cancelled");
  } else {
    text.Headline = QStringLiteral("Failed: ") + explained;
    text.Error = true;
  }
  return text;
}

void TForm1::ShowJob(const TJob& AJob, int ABusyOthers) {
  TOstrell& facade = *AJob.Facade;
  const bool busy = facade.Busy();
  const bool completed = AJob.Completed || (!busy && facade.Status() == EnumTransStatus::Completed);
  const TJobText text = DescribeJob(AJob, busy, completed);
  const QString jobText = OneLine(facade.Msg());
  ShowHeadline(text.Headline, text.Error);
  ShowLine(*FUi->DetailLabel, text.Detail,
           text.Detail == jobText ? jobText : text.Detail + QStringLiteral("\n(") + jobText + ')',
           true);

  // The bar reaches its end only with a file that is whole where it belongs.
  const TLiveProgress live = facade.LiveProgress();
  int percent = 0;
  if (completed) {
    percent = 100;
  } else if (live.TotalBytes > 0) {
    percent = static_cast<int>(std::clamp<int64_t>(live.DoneBytes * 100 / live.TotalBytes, 0, 99));
  }
  FUi->ProgressBar->setValue(percent);

  QStringList facts;
  const int attempts = std::max(1, facade.Attempts());
  const int attemptCount = FSettings.AttemptCount;
  if (const QString bytes = BytesText(live, facade.State().Rate, busy); !bytes.isEmpty()) {
    facts << bytes;
  }
  if (busy) {
    facts << QStringLiteral("attempt %1 of %2").arg(attempts).arg(attemptCount);
  } else if (attempts > 1 || !completed) {
    facts << (attempts == 1 ? QStringLiteral("1 attempt")
                            : QStringLiteral("%1 attempts").arg(attempts));
  }
  if (ABusyOthers > 0) {
    facts << QStringLiteral("%1 more running").arg(ABusyOthers);
  }
  const QString factText = facts.join(CSSeparator);
  ShowLine(*FUi->SpeedLabel, factText, factText, false);
}

// The headline wraps over the lines it has; the tool tip holds the whole text.
void TForm1::ShowHeadline(const QString& AText, bool AError) {
  QLabel& label = *FUi->StatusLabel;
  if (AError) {
    QPalette palette;
    palette.setColor(QPalette::WindowText, ErrorColour(this->palette()));
    label.setPalette(palette);
  } else {
    label.setPalette(QPalette()); // the window's own again
  }
  label.setText(FitWrapped(label, Breakable(AText)));
  label.setToolTip(PlainToolTip(AText));
}

void TForm1::ShowLine(QLabel& ALabel, const QString& AText, const QString& AToolTip, bool AMuted) {
  ALabel.setForegroundRole(AMuted ? QPalette::PlaceholderText : QPalette::WindowText);
  ALabel.setText(
      ALabel.fontMetrics().elidedText(AText, Qt::ElideRight, ALabel.contentsRect().width()));
  ALabel.setToolTip(PlainToolTip(AToolTip));
}

void TForm1::ReleaseIdleJobs() {
  // The latest job stays, busy or not: the window shows it. Busy() releases a facade's
  // ended jobs, which have finished already, so nothing here waits.
  for (size_t i = 0; i + 1 < FJobs.size();) {
    if (FJobs[i]->Facade->Busy()) {
      ++i;
    } else {
      FJobs.erase(FJobs.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TForm1::ReleaseJobs() {
  FRefreshTimer.stop();
  FReleasing = true;
  // Waiting for a job runs queued events; the list they might look at is empty by then,
  // and the reports of the jobs that wind down reach nobody.
  auto jobs = std::move(FJobs);
  FJobs.clear();
  for (const auto& job : jobs) {
    job->Facade->SetOnChange({});
  }
  jobs.clear();
  FReleasing = false;
  FRefreshTimer.stop();
  ShowIdle();
}

} // namespace ostrell
