#include "app/mainform.h"

#include "app/AppTestSupport.h"
#include "jobs/JobFixtures.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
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
  for (const char* name : {"StatusLabel", "ProgressBar", "SpeedLabel"}) {
    QWidget& widget = Child<QWidget>(form, name);
    EXPECT_TRUE(form.rect().contains(widget.geometry())) << name;
    EXPECT_GT(widget.geometry().top(), button.geometry().bottom()) << name;
    EXPECT_EQ(widget.focusPolicy() & Qt::TabFocus, 0) << name;
  }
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

TEST(Form1, ShowsTheStateOfACompletedUpload) {
  TTempDir dir;
  const std::string source = dir / "GirlsLikeYou.mp4";
  const std::string content = RandomBytes(300000, 7);
  WriteFile(source, content);
  TFakeServer server(UploadService(0));
  TForm1 form(SettingsFor(server, source));
  form.show();
  Button1(form).click();
  TOstrell* const facade = form.LatestFacade();
  ASSERT_NE(facade, nullptr);
  ASSERT_TRUE(RunEventsUntil([&] { return !facade->Busy(); }));
  ASSERT_EQ(facade->Status(), EnumTransStatus::Completed) << facade->LastError();
  EXPECT_EQ(DataBytes(server), content);
  const auto* upload = FindRequest(server.Requests(), "Upload");
  ASSERT_NE(upload, nullptr);

  QLabel& status = Child<QLabel>(form, "StatusLabel");
  QProgressBar& bar = Child<QProgressBar>(form, "ProgressBar");
  QLabel& transfer = Child<QLabel>(form, "SpeedLabel");
  // The window reads the facade on its timer: give the timer its turn.
  EXPECT_TRUE(RunEventsUntil([&] {
    return status.text().toStdString() == facade->Msg() && bar.value() == facade->Progress();
  }));
  EXPECT_EQ(status.text().toStdString(), "File transmission finished.");
  EXPECT_EQ(bar.value(), 100);
  EXPECT_EQ(transfer.text().left(20).toStdString(), "293.0 KiB of 293.0 K");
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
