#include "app/mainform.h"

#include "app/AppTestSupport.h"
#include "jobs/JobFixtures.h"
#include "support/TestCertificates.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace ostrell {
namespace {

using test::DataBytes;
using test::FindRequest;
using test::LineValue;
using test::RandomBytes;
using test::RunEventsUntil;
using test::TFakeReply;
using test::TFakeRequest;
using test::TFakeServer;
using test::TTempDir;
using test::UploadService;
using test::WriteFile;

// The settings of a test: the fake server, a real source file, and retries that do not
// keep a test waiting.
TAppSettings SettingsFor(const TFakeServer& AServer, const std::string& ASourceFile) {
  TAppSettings settings;
  settings.Port = AServer.Port();
  settings.UserName = "anna";
  settings.Password = "secret";
  settings.SourceFile = ASourceFile;
  settings.TargetFile = "inbox/GirlsLikeYou.mp4";
  settings.AttemptIntervalMS = 100;
  return settings;
}

QPushButton& Button1(TForm1& AForm) {
  auto* const button = AForm.findChild<QPushButton*>(QStringLiteral("Button1"));
  EXPECT_NE(button, nullptr);
  return *button;
}

template <typename TWidget> TWidget& Child(TForm1& AForm, const char* AName) {
  auto* const widget = AForm.findChild<TWidget*>(QString::fromLatin1(AName));
  EXPECT_NE(widget, nullptr) << AName;
  return *widget;
}

std::string Text(QPoint APoint) {
  return std::to_string(APoint.x()) + "," + std::to_string(APoint.y());
}
std::string Text(QSize ASize) {
  return std::to_string(ASize.width()) + "x" + std::to_string(ASize.height());
}
std::string Text(const QRect& ARect) {
  return Text(ARect.topLeft()) + " " + Text(ARect.size());
}

// The place of AWidget among the widgets that Tab visits, starting from the window.
int TabOrderOf(QWidget& AWindow, QWidget* AWidget) {
  int index = 0;
  for (QWidget* w = AWindow.nextInFocusChain(); w != &AWindow; w = w->nextInFocusChain()) {
    if (w == AWidget) {
      return index;
    }
    if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->isVisibleTo(&AWindow) && w->isEnabled()) {
      ++index;
    }
  }
  return -1;
}

TEST(Form1, HasTheStoredLayout) {
  TForm1 form{TAppSettings{}};
  form.show();
  QPushButton& button = Button1(form);
  struct TRow {
    const char* What;
    std::string Actual;
    std::string Expected;
  };
  const TRow rows[] = {
      {"Form1 name", form.objectName().toStdString(), "Form1"},
      {"Form1 position", Text(form.pos()), "348,180"},
      {"Form1 size", Text(form.size()), "320x240"},
      {"Form1 client size", Text(form.contentsRect().size()), "320x240"},
      {"Form1 caption", form.windowTitle().toStdString(), "Form1"},
      {"Button1 geometry", Text(button.geometry()), "51,58 75x25"},
      {"Button1 caption", button.text().toStdString(), "Button1"},
      {"Button1 tab order", std::to_string(TabOrderOf(form, &button)), "0"},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(row.Actual, row.Expected) << row.What;
  }
  // The status display sits below the button, inside the window, and Tab never stops there.
  for (const char* name : {"StatusLabel", "DetailLabel", "ProgressBar", "SpeedLabel"}) {
    QWidget& widget = Child<QWidget>(form, name);
    EXPECT_TRUE(form.rect().contains(widget.geometry())) << name;
    EXPECT_GT(widget.geometry().top(), button.geometry().bottom()) << name;
    EXPECT_EQ(widget.focusPolicy() & Qt::TabFocus, 0) << name;
  }
  // The small Cancel button stands beside Button1, on its row, and comes after it.
  QToolButton& cancel = Child<QToolButton>(form, "CancelButton");
  EXPECT_TRUE(form.rect().contains(cancel.geometry()));
  EXPECT_GT(cancel.geometry().left(), button.geometry().right());
  EXPECT_EQ(cancel.geometry().top(), button.geometry().top());
  EXPECT_EQ(cancel.text().toStdString(), "Cancel");
  EXPECT_FALSE(cancel.isEnabled()); // nothing runs yet
}

// A server that takes the upload's request and then never answers it: a job started by a
// click stays busy until the window lets it go.
TFakeServer::THandler UploadThatNeverAnswers() {
  return [](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Upload") {
      return TFakeReply{{}, false, true};
    }
    return TFakeServer::Reply({"Code=0"});
  };
}

TEST(Form1, EachClickReturnsAtOnceAndStartsItsOwnJob) {
  TTempDir dir;
  const std::string source = dir / "GirlsLikeYou.mp4";
  WriteFile(source, RandomBytes(1000));
  TFakeServer server(UploadThatNeverAnswers());
  {
    TForm1 form(SettingsFor(server, source));
    form.show();
    for (size_t click = 1; click <= 2; ++click) {
      Button1(form).click();
      // Had the click waited for its transfer, the transfer would be over: its server
      // never answers, so only a job of its own can still be running.
      ASSERT_EQ(form.FacadeCount(), click);
      ASSERT_NE(form.LatestFacade(), nullptr);
      EXPECT_TRUE(form.LatestFacade()->Busy());
    }
    const auto bothAsked = [&] {
      const auto requests = server.Requests();
      return std::count_if(requests.begin(), requests.end(),
                           [](const TFakeRequest& r) { return r.Command == "Upload"; }) == 2;
    };
    ASSERT_TRUE(RunEventsUntil(bothAsked));
    EXPECT_EQ(server.ConnectionCount(), 2);
    for (const TFakeRequest& request : server.Requests()) {
      EXPECT_EQ(request.Flag, 0x02) << "connection " << request.Connection;
      if (request.Command == "Login") {
        EXPECT_EQ(LineValue(request, "UserName"), "anna");
      }
    }
    EXPECT_EQ(form.FacadeCount(), 2u); // both jobs still run: neither facade is let go
    // Leaving the scope releases the window while both jobs wait for the server: it has to
    // cancel and join them, or this test hangs here.
  }
}

// The display below the buttons, as the user reads it.
struct TShown {
  std::string Headline;
  std::string Detail;
  int Bar = -1;
  std::string Facts;
  bool HeadlineInErrorColour = false;
};

// A label's text without the break opportunities that let a long path wrap.
std::string Shown(const QLabel& ALabel) {
  return ALabel.text().remove(QChar(0x200B)).toStdString();
}

TShown ShownOf(TForm1& AForm) {
  QLabel& headline = Child<QLabel>(AForm, "StatusLabel");
  return {Shown(headline), Shown(Child<QLabel>(AForm, "DetailLabel")),
          Child<QProgressBar>(AForm, "ProgressBar").value(),
          Shown(Child<QLabel>(AForm, "SpeedLabel")),
          headline.palette().color(QPalette::WindowText) == ErrorColour(AForm.palette())};
}

// Lets the window run until its headline begins with APrefix.
bool ShowsHeadline(TForm1& AForm, const std::string& APrefix, int AMilliseconds = 20000) {
  return RunEventsUntil([&] { return ShownOf(AForm).Headline.starts_with(APrefix); },
                        AMilliseconds);
}

// Lets the window run until it shows how its latest job ended.
bool ShowsTheEnd(TForm1& AForm) {
  return RunEventsUntil([&] {
    const std::string headline = ShownOf(AForm).Headline;
    return headline.starts_with("Completed") || headline.starts_with("Failed: ") ||
           headline.starts_with("Cancelled");
  });
}

// Every trigger of the window's Cancel action.
enum class TCancelBy { Escape, Button, ContextMenu };

void Cancel(TForm1& AForm, TCancelBy AHow) {
  switch (AHow) {
  case TCancelBy::Escape: {
    // As a key press reaches the window: at the widget with the focus.
    AForm.activateWindow();
    Button1(AForm).setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&Button1(AForm), &press);
    break;
  }
  case TCancelBy::Button:
    Child<QToolButton>(AForm, "CancelButton").click();
    break;
  case TCancelBy::ContextMenu: {
    ASSERT_EQ(AForm.contextMenuPolicy(), Qt::ActionsContextMenu);
    const auto actions = AForm.actions();
    const auto cancel = std::find_if(actions.begin(), actions.end(), [](QAction* AAction) {
      return AAction->text() == QStringLiteral("Cancel");
    });
    ASSERT_NE(cancel, actions.end());
    ASSERT_TRUE((*cancel)->isEnabled());
    (*cancel)->trigger();
    break;
  }
  }
}

// An upload service whose "Eof" is refused after every byte has arrived.
TFakeServer::THandler UploadWithRefusedEof() {
  return [](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Eof") {
      return TFakeServer::Reply({"Code=7", "Message=disk quota exceeded"});
    }
    return UploadService(0)(ARequest);
  };
}

TEST(Form1, TheEndReadsCompletedFailedOrCancelledAndOnlyACompletedFileFillsTheBar) {
  struct TCase {
    const char* What;
    std::function<TFakeServer::THandler()> Service; // none: nothing listens
    uint32_t ReadTimeoutMS;
    std::string Headline;      // how the headline begins
    std::string HeadlineHolds; // and what else it says
    bool Error;
    bool FullBar;
    std::string Facts;
  };
  const std::string size = "293.0 KiB of 293.0 KiB";
  const auto loginRefused = [] {
    return TFakeServer::THandler([](const TFakeRequest& ARequest) {
      return ARequest.Command == "Login" ? TFakeServer::Reply({"Code=1", "Message=unknown user"})
                                         : TFakeServer::Reply({"Code=0"});
    });
  };
  const TCase cases[] = {
      {"success", [] { return UploadService(0); }, 60000, "Completed", "", false, true, size},
      {"every byte sent, then the upload refused", UploadWithRefusedEof, 60000,
       "Failed: ", "disk quota exceeded", true, false, size + " \u00B7 1 attempt"},
      {"nothing listening", nullptr, 60000, "Failed: Socket Error # 111 Connection refused.\n",
       "Is the server running on 127.0.0.1:", true, false, "1 attempt"},
      {"login refused", loginRefused, 60000,
       "Failed: ", "unknown user\nCheck the user name and the password.", true, false, "1 attempt"},
      // The read time-out of the settings reaches the job: a silent server fails at once.
      {"silent server", UploadThatNeverAnswers, 200, "Failed: Read timed out.", "", true, false,
       "1 attempt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir dir;
    const std::string source = dir / "GirlsLikeYou.mp4";
    WriteFile(source, RandomBytes(300000, 7));
    TFakeServer server(c.Service ? c.Service() : TFakeServer::THandler{});
    TAppSettings settings = SettingsFor(server, source);
    if (!c.Service) {
      settings.Port = test::ClosedPort();
    }
    settings.AttemptCount = 1;
    settings.AttemptIntervalMS = 15000;
    settings.ReadTimeoutMS = c.ReadTimeoutMS;
    test::TFakeJobClock clock; // the pause after the attempt takes no time
    TForm1 form(settings);
    form.SetJobClock(clock);
    form.show();
    Button1(form).click();
    ASSERT_NE(form.LatestFacade(), nullptr);
    ASSERT_TRUE(ShowsTheEnd(form)) << ShownOf(form).Headline;
    EXPECT_FALSE(form.LatestFacade()->Busy());
    const TShown shown = ShownOf(form);
    EXPECT_TRUE(shown.Headline.starts_with(c.Headline)) << shown.Headline;
    EXPECT_NE(shown.Headline.find(c.HeadlineHolds), std::string::npos) << shown.Headline;
    EXPECT_EQ(shown.HeadlineInErrorColour, c.Error);
    // The job's own last text stays, below the outcome.
    EXPECT_EQ(shown.Detail, "File transmission finished.");
    if (c.FullBar) {
      EXPECT_EQ(shown.Bar, 100);
    } else {
      EXPECT_LT(shown.Bar, 100);
    }
    EXPECT_EQ(shown.Facts, c.Facts);
    EXPECT_FALSE(Child<QToolButton>(form, "CancelButton").isEnabled());
  }
}

// The window over TLS: the chain, the pin or a recorded key lets the transfer through; a
// server that known_servers does not know, or knows with another key, is refused with its
// key's digest, or the file and line, and what to do, in the window itself.
TEST(Form1, OverTlsTheWindowHonoursARecordedKeyAndSaysWhyItRefusesOne) {
  const test::TTestCertificates& certificates = test::TestCertificates();
  if (!certificates.Made()) {
    GTEST_SKIP() << "the openssl tool could not make the test certificates";
  }
  struct TCase {
    const char* What;
    std::string Certificate; // the server's
    std::string CaFile;
    std::string PinSha256;
    std::string Records; // known_servers, "<SERVER>" standing for 127.0.0.1:PORT
    std::string Headline;
    std::string HeadlineHolds;
  };
  const std::string self = certificates.RecordedDigest("self");
  const TCase cases[] = {
      {"the CA file", "server", certificates.File("ca.pem"), "", "", "Completed", ""},
      {"the pinned key", "self", "", certificates.KeyDigest("self"), "", "Completed", ""},
      {"a recorded key", "self", "", "", "# mine\n<SERVER> " + self + "\n", "Completed", ""},
      {"no record", "self", "", "", "",
       "Failed: the server's key is not known (self-signed certificate)\nTo trust it, answer yes "
       "to ostrell-cli --tls once, or set CaFile or PinSha256 in [Server].",
       "Its key is " + self + "; the keys of known servers are in <FILE>."},
      {"a changed key", "other", "", "", "# mine\n<SERVER> " + self + "\n",
       "Failed: THE SERVER'S KEY HAS CHANGED since line 2 of known_servers recorded it\nSomeone "
       "may be intercepting the connection.",
       "If the new key " + certificates.RecordedDigest("other") +
           " is known to be right, delete line 2 of <FILE>."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir dir;
    const std::string source = dir / "GirlsLikeYou.mp4";
    WriteFile(source, RandomBytes(100000, 3));
    TFakeServer server(UploadService(0),
                       TTlsContext::Server(certificates.File(c.Certificate + ".pem"),
                                           certificates.File(c.Certificate + ".key")));
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    const std::string file = dir / "known_servers";
    const auto filled = [&](std::string AText) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"<SERVER>", address},
                                        std::pair<std::string, std::string>{"<FILE>", file}}) {
        for (size_t at = AText.find(name); at != std::string::npos; at = AText.find(name, at)) {
          AText.replace(at, name.size(), value);
          at += value.size();
        }
      }
      return AText;
    };
    if (!c.Records.empty()) {
      WriteFile(file, filled(c.Records));
    }
    TAppSettings settings = SettingsFor(server, source);
    settings.AttemptCount = 1;
    settings.Tls = true;
    settings.CaFile = c.CaFile;
    settings.PinSha256 = c.PinSha256;
    settings.KnownServersFile = file;
    settings.TlsContext = TlsContextOf(settings);
    test::TFakeJobClock clock;
    TForm1 form(settings);
    form.SetJobClock(clock);
    form.show();
    Button1(form).click();
    ASSERT_TRUE(ShowsTheEnd(form)) << ShownOf(form).Headline;
    // The headline shows as much as fits; its tool tip holds all of it.
    const TShown shown = ShownOf(form);
    const std::string whole = Child<QLabel>(form, "StatusLabel").toolTip().toStdString();
    const std::string headline = filled(c.Headline);
    EXPECT_TRUE(shown.Headline.starts_with(headline.substr(0, 40))) << shown.Headline;
    EXPECT_TRUE(whole.starts_with(headline)) << whole;
    EXPECT_NE(whole.find(filled(c.HeadlineHolds)), std::string::npos) << whole;
    // Nothing the window did wrote to the file.
    EXPECT_EQ(c.Records.empty() ? !std::filesystem::exists(file)
                                : test::ReadFile(file) == filled(c.Records),
              true);
  }
}

// A job clock whose pauses last until the test lets each second of them pass.
class TStepClock final : public IJobClock {
public:
  TClock::time_point Now() override { return TClock::now(); }
  bool Sleep(int, TEvent& AInterrupt) override {
    std::unique_lock lock(FMutex);
    ++FWaiting;
    for (;;) {
      if (FSteps > 0) {
        --FSteps;
        --FWaiting;
        return true;
      }
      lock.unlock();
      const bool interrupted = AInterrupt.WaitFor(5) == TWaitResult::wrSignaled;
      lock.lock();
      if (interrupted) {
        --FWaiting;
        return false;
      }
    }
  }
  void Step(int ACount) {
    std::lock_guard lock(FMutex);
    FSteps += ACount;
  }
  bool Waiting() {
    std::lock_guard lock(FMutex);
    return FWaiting > 0 && FSteps == 0;
  }

private:
  std::mutex FMutex;
  int FSteps = 0;
  int FWaiting = 0;
};

TEST(Form1, TheReasonOfAFailedAttemptStaysWhileThePauseCountsDown) {
  TTempDir dir;
  const std::string source = dir / "GirlsLikeYou.mp4";
  WriteFile(source, RandomBytes(1000));
  TFakeServer unused;
  TAppSettings settings = SettingsFor(unused, source);
  settings.Port = test::ClosedPort();
  settings.AttemptCount = 2;
  settings.AttemptIntervalMS = 2000; // a pause of three counted seconds
  TStepClock clock;
  TForm1 form(settings);
  form.SetJobClock(clock);
  form.show();
  Button1(form).click();

  const std::string reason = "Socket Error # 111 Connection refused.\nIs the server running on "
                             "127.0.0.1:" +
                             std::to_string(settings.Port) + "?";
  struct TStep {
    int Seconds; // of the pause let pass before looking
    std::string Headline;
    std::string Detail;
    bool JobCounts; // the job's own text is its countdown (else: the failure it just reported)
  };
  const TStep steps[] = {
      {0, "Attempt 1 of 2 failed: " + reason, "Attempt 2 of 2 in 3 s", false},
      {1, "Attempt 1 of 2 failed: " + reason, "Attempt 2 of 2 in 2 s", true},
      {1, "Attempt 1 of 2 failed: " + reason, "Attempt 2 of 2 in 1 s", true},
      // The job counts down after its last attempt too: the window says what follows.
      {1, "Attempt 2 of 2 failed: " + reason, "No attempt left, ending in 3 s", false},
      {1, "Attempt 2 of 2 failed: " + reason, "No attempt left, ending in 2 s", true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Detail);
    clock.Step(step.Seconds);
    ASSERT_TRUE(RunEventsUntil([&] {
      const TShown shown = ShownOf(form);
      return clock.Waiting() && shown.Headline == step.Headline && shown.Detail == step.Detail;
    })) << ShownOf(form).Headline
        << " / " << ShownOf(form).Detail;
    const TShown shown = ShownOf(form);
    EXPECT_TRUE(shown.HeadlineInErrorColour);
    EXPECT_EQ(shown.Bar, 0);
    // The job's own countdown text is kept for whoever wants it.
    const QString tip = Child<QLabel>(form, "DetailLabel").toolTip();
    EXPECT_EQ(tip.contains(QStringLiteral("Seconds And Try To Send")), step.JobCounts)
        << tip.toStdString();
  }
  clock.Step(2);
  ASSERT_TRUE(ShowsTheEnd(form));
  EXPECT_EQ(ShownOf(form).Headline, "Failed: " + reason);
  EXPECT_EQ(ShownOf(form).Detail, "File transmission finished.");
  EXPECT_EQ(ShownOf(form).Facts, "2 attempts");
}

// A server that reads the upload's first data packet and then nothing more: the job blocks in
// its send once the connection's buffers are full.
TFakeServer::THandler UploadThatStopsReading() {
  return [](const TFakeRequest& ARequest) {
    if (ARequest.Command == "Data") {
      return TFakeReply{{}, false, true};
    }
    return UploadService(0)(ARequest);
  };
}

TEST(Form1, CancelEndsEveryRunningJobOfTheWindowPromptly) {
  struct TCase {
    const char* What;
    TCancelBy How;
    std::function<TFakeServer::THandler()> Service;
    bool ClosedPort;
    std::string Phase; // the request both jobs have sent when the cancel comes
  };
  const TCase cases[] = {
      {"Escape, waiting for an answer", TCancelBy::Escape, UploadThatNeverAnswers, false, "Upload"},
      {"the button, sending to a peer that stopped reading", TCancelBy::Button,
       UploadThatStopsReading, false, "Data"},
      {"the context menu, in the pause after a failure", TCancelBy::ContextMenu, nullptr, true, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir dir;
    const std::string source = dir / "GirlsLikeYou.mp4";
    WriteFile(source, RandomBytes(8 << 20, 3));
    TFakeServer server(c.Service ? c.Service() : TFakeServer::THandler{});
    TAppSettings settings = SettingsFor(server, source);
    if (c.ClosedPort) {
      settings.Port = test::ClosedPort();
    }
    settings.AttemptIntervalMS = 15000;
    TForm1 form(settings);
    form.show();
    Button1(form).click();
    Button1(form).click();
    ASSERT_EQ(form.FacadeCount(), 2u);
    // Both jobs are in the phase the case is about.
    if (c.ClosedPort) {
      ASSERT_TRUE(ShowsHeadline(form, "Attempt 1 of 3 failed: "));
    } else {
      // The jobs report to this thread as they go: keep serving them.
      ASSERT_TRUE(RunEventsUntil([&] {
        const auto requests = server.Requests();
        return std::count_if(requests.begin(), requests.end(),
                             [&](const TFakeRequest& r) { return r.Command == c.Phase; }) == 2;
      }));
    }
    const int connections = server.ConnectionCount();
    ASSERT_TRUE(
        RunEventsUntil([&] { return Child<QToolButton>(form, "CancelButton").isEnabled(); }));

    QElapsedTimer clock;
    clock.start();
    Cancel(form, c.How);
    // Generous, for the sanitizers: the library's cancel returns within about a second.
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_TRUE(ShowsHeadline(form, "Cancelled"));
    // The earlier job ended too: the window let go of it.
    EXPECT_EQ(form.FacadeCount(), 1u);
    EXPECT_FALSE(form.LatestFacade()->Busy());
    const TShown shown = ShownOf(form);
    EXPECT_FALSE(shown.HeadlineInErrorColour);
    EXPECT_LT(shown.Bar, 100);
    EXPECT_EQ(shown.Facts.find("running"), std::string::npos) << shown.Facts;
    EXPECT_FALSE(Child<QToolButton>(form, "CancelButton").isEnabled());
    // The jobs have been joined: nothing connects again.
    EXPECT_EQ(server.ConnectionCount(), connections);
  }
}

TEST(Form1, TheWindowRedrawsOnChangesAtMostTenTimesASecondAndNotWhileNothingChanges) {
  TTempDir dir;
  const std::string source = dir / "GirlsLikeYou.mp4";
  WriteFile(source, RandomBytes(1000));
  TFakeServer unused;
  TAppSettings settings = SettingsFor(unused, source);
  settings.Port = test::ClosedPort();
  // Three attempts, each followed by twenty-one counted seconds: some seventy reports, and
  // with this clock they come as fast as the window takes them.
  settings.AttemptCount = 3;
  settings.AttemptIntervalMS = 20000;
  test::TFakeJobClock clock;
  TForm1 form(settings);
  form.SetJobClock(clock);
  form.show();
  const int before = form.RefreshCount();
  QElapsedTimer elapsed;
  elapsed.start();
  Button1(form).click();
  ASSERT_TRUE(ShowsHeadline(form, "Failed: "));
  const int refreshes = form.RefreshCount() - before;
  EXPECT_GE(refreshes, 1);
  EXPECT_LE(refreshes, 2 + elapsed.elapsed() / 100) << "in " << elapsed.elapsed() << " ms";
  EXPECT_EQ(ShownOf(form).Facts, "3 attempts");
  // Nothing polls: once the end is shown, no timer of the window runs.
  for (const QTimer* timer : form.findChildren<QTimer*>()) {
    EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();
  }
}

TEST(Form1, SettingsThatCannotBeUsedAreShownAndTheButtonStartsNothing) {
  TForm1 form{TAppSettings{}};
  const std::vector<std::string> errors = {
      "/home/anna/.config/Ostrell/ostrell.ini: Server/Port must be a whole number from 1 to 65535",
      "/home/anna/.config/Ostrell/ostrell.ini: Transfer/Direction must be Upload or Download"};
  form.ShowSettingsErrors(errors);
  form.show();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(Button1(form).isEnabled());
  EXPECT_EQ(Text(Button1(form).geometry()), "51,58 75x25");
  QLabel& status = Child<QLabel>(form, "StatusLabel");
  const std::string shown = Shown(status);
  for (const std::string& error : errors) {
    EXPECT_NE(shown.find(error), std::string::npos) << shown;
  }
  // The whole text fits the window: nothing was cut.
  EXPECT_EQ(shown.find("\u2026"), std::string::npos) << shown;
  EXPECT_TRUE(form.rect().contains(status.geometry()));
  EXPECT_TRUE(ShownOf(form).HeadlineInErrorColour);
  form.Button1Click();
  EXPECT_EQ(form.FacadeCount(), 0u);
  Cancel(form, TCancelBy::Escape);
  // No later refresh puts the idle text in its place.
  EXPECT_TRUE(form.close());
  EXPECT_EQ(Shown(status), shown);
}

TEST(Form1, AJobThatCannotStartShowsTheFailureAndTheUserMayGoOn) {
  TTempDir dir;
  TFakeServer server;
  TAppSettings settings = SettingsFor(server, dir / "GirlsLikeYou.mp4");
  settings.PacketSize = -1; // the facade refuses to start a job with it
  TForm1 form(settings);
  std::vector<std::string> shown;
  form.SetFailurePrompt([&](QWidget*, const QString& AText) {
    shown.push_back(AText.toStdString());
    return TFailureChoice::GoOn;
  });
  form.show();
  Button1(form).click();
  EXPECT_EQ(shown, std::vector<std::string>{"Exception in safecall method"});
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.FacadeCount(), 0u);
  EXPECT_EQ(form.LatestFacade(), nullptr);
  Button1(form).click(); // the window still takes clicks
  EXPECT_EQ(shown.size(), 2u);
}

TEST(Form1, ChoosingToEndTheProgramAfterAFailureEndsTheEventLoop) {
  TTempDir dir;
  TFakeServer server;
  TAppSettings settings = SettingsFor(server, dir / "GirlsLikeYou.mp4");
  settings.PacketSize = -1;
  TForm1 form(settings);
  int prompts = 0;
  form.SetFailurePrompt([&](QWidget*, const QString&) {
    ++prompts;
    return TFailureChoice::EndProgram;
  });
  form.show();
  QTimer::singleShot(0, &Button1(form), &QPushButton::click);
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  fallback.start(10000);
  EXPECT_EQ(QApplication::exec(), 1);
  EXPECT_EQ(prompts, 1);
}

TEST(Form1, ClosingWhileAJobCountsDownEndsWithinTwoSeconds) {
  TTempDir dir;
  const std::string source = dir / "GirlsLikeYou.mp4";
  WriteFile(source, RandomBytes(1000));
  TFakeServer server([](const TFakeRequest& ARequest) {
    return ARequest.Command == "Login" ? TFakeServer::Reply({"Code=7", "Message=no such user"})
                                       : TFakeServer::Reply({"Code=0"});
  });
  TAppSettings settings = SettingsFor(server, source);
  settings.AttemptIntervalMS = 15000;
  TForm1 form(settings);
  form.show();
  Button1(form).click();
  TOstrell* const facade = form.LatestFacade();
  ASSERT_NE(facade, nullptr);
  // The first countdown line comes a second into the pause.
  ASSERT_TRUE(RunEventsUntil(
      [&] { return facade->Msg().find("Seconds And Try To Send") != std::string::npos; }));
  EXPECT_FALSE(facade->LastError().empty());

  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(form.close());
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.LatestFacade(), nullptr); // released, so its job has been joined
}

} // namespace
} // namespace ostrell
