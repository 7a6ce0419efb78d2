#include "app/mainform.h"

#include "platform/Convert.h"
#include "platform/Exception.h"
#include "ui_mainform.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <iterator>

namespace ostrell {

namespace {

const char* const CSSafecallText = "Exception in safecall method";
const char* const CSUnknownFailureText = "Unknown failure";

// uic applies only the size of a top-level widget's stored geometry; the position is ours.
constexpr int CFormLeft = 348;
constexpr int CFormTop = 180;

// Often enough for a moving bar, rarely enough to cost nothing: the jobs report progress
// and speed about once a second.
constexpr int CRefreshMS = 250;

// What a click will do, in a line that fits the window with the default settings.
QString IdleText(const TAppSettings& ASettings) {
  const QString text = ASettings.Direction == EnumTransDirection::Download
                           ? QStringLiteral("Download %1 from %2:%3")
                           : QStringLiteral("Upload %1 to %2:%3");
  return text
      .arg(QString::fromStdString(ASettings.SourceFile), QString::fromStdString(ASettings.Server))
      .arg(ASettings.Port);
}

QString TransferText(const TOstrell& AFacade) {
  if (AFacade.TotalBytes() <= 0) {
    return {};
  }
  std::string text = FormatBytes(AFacade.DoneBytes()) + " of " + FormatBytes(AFacade.TotalBytes());
  const double speed = AFacade.Speed();
  // No speed is known before the first report of a second's worth of data.
  if (std::isfinite(speed) && speed > 0) {
    text += ", " + FormatBytes(std::llround(speed)) + "/s";
  }
  return QString::fromStdString(text);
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

TForm1::TForm1(TAppSettings ASettings, QWidget* AParent)
    : QWidget(AParent), FUi(std::make_unique<Ui::Form1>()), FSettings(std::move(ASettings)),
      FFailurePrompt(AskAboutFailure) {
  FUi->setupUi(this);
  move(CFormLeft, CFormTop);
  connect(FUi->Button1, &QPushButton::clicked, this, &TForm1::HandleClick);
  FRefreshTimer.setInterval(CRefreshMS);
  connect(&FRefreshTimer, &QTimer::timeout, this, &TForm1::ShowState);
  ShowState();
}

TForm1::~TForm1() {
  ReleaseFacades();
}

TOstrell* TForm1::LatestFacade() const {
  return FFacades.empty() ? nullptr : FFacades.back().get();
}

void TForm1::Button1Click() {
  if (FReleasing) {
    return;
  }
  auto facade = std::make_unique<TOstrell>();
  facade->SetAttemptCount(FSettings.AttemptCount);
  facade->SetAttemptIntervalMS(FSettings.AttemptIntervalMS);
  const int32_t status = facade->TransportFile(
      FSettings.Server, FSettings.Port, FSettings.UserName, FSettings.Password, FSettings.Direction,
      FSettings.PacketSize, FSettings.SourceFile, FSettings.TargetFile);
  if (status < 0) {
    // The facade started nothing; the window goes on showing the previous job.
    throw Exception(CSSafecallText);
  }
  FFacades.push_back(std::move(facade));
  ShowState();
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

void TForm1::showEvent(QShowEvent* AEvent) {
  FRefreshTimer.start();
  ShowState();
  QWidget::showEvent(AEvent);
}

void TForm1::closeEvent(QCloseEvent* AEvent) {
  ReleaseFacades();
  QWidget::closeEvent(AEvent);
}

void TForm1::ShowState() {
  ReleaseIdleFacades();
  const TOstrell* const facade = LatestFacade();
  if (facade == nullptr) {
    ShowIdle();
    return;
  }
  ShowStatusText(QString::fromStdString(facade->Msg()));
  FUi->ProgressBar->setValue(std::clamp(facade->Progress(), 0, 100));
  FUi->SpeedLabel->setText(TransferText(*facade));
}

void TForm1::ShowIdle() {
  ShowStatusText(IdleText(FSettings));
  FUi->ProgressBar->setValue(0);
  FUi->SpeedLabel->clear();
}

// A failure text can be long; the label keeps one line and the tool tip the whole text.
void TForm1::ShowStatusText(const QString& AText) {
  QLabel* const label = FUi->StatusLabel;
  label->setText(label->fontMetrics().elidedText(AText, Qt::ElideRight, label->width()));
  label->setToolTip(AText);
}

void TForm1::ReleaseIdleFacades() {
  // The latest facade stays, busy or not: the window shows it. Busy() releases a facade's
  // ended jobs, which have finished already, so nothing here waits.
  for (size_t i = 0; i + 1 < FFacades.size();) {
    if (FFacades[i]->Busy()) {
      ++i;
    } else {
      FFacades.erase(FFacades.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TForm1::ReleaseFacades() {
  FRefreshTimer.stop();
  FReleasing = true;
  // Waiting for a job runs queued events; the list they might look at is empty by then.
  auto facades = std::move(FFacades);
  FFacades.clear();
  facades.clear();
  FReleasing = false;
  ShowIdle();
}

} // namespace ostrell
