#include "app/QtMainThread.h"

#include "ostrell/platform/Exception.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <exception>
#include <stdexcept>

namespace ostrell {

TQtMainThread::TQtMainThread() {
  QCoreApplication* const app = QCoreApplication::instance();
  if (app == nullptr) {
    throw std::logic_error("TQtMainThread needs a QApplication");
  }
  FGuiThread = app->thread();
  FEventDispatcher = QAbstractEventDispatcher::instance(FGuiThread);
  if (FEventDispatcher == nullptr) {
    throw std::logic_error("TQtMainThread needs the GUI thread's event dispatcher");
  }
}

void TQtMainThread::Synchronize(const std::function<void()>& AFn) {
  if (IsMainThread()) {
    // A blocking queued call to our own thread would wait for itself.
    AFn();
    return;
  }
  // Qt does not carry exceptions across threads; the caller gets AFn's back by hand.
  std::exception_ptr error;
  const bool delivered = QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, &AFn, &error] {
        try {
          AFn();
        } catch (...) {
          error = std::current_exception();
        }
        // This may run inside WaitForEvents, where Qt's dispatcher delivers the posted
        // events first and then goes on to wait for more. Whoever waits there waits for
        // what this call changes: end the wait.
        FEventDispatcher->wakeUp();
      },
      Qt::BlockingQueuedConnection);
  if (!delivered) {
    throw Exception("The GUI thread took no call");
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

void TQtMainThread::ProcessPendingEvents() {
  QCoreApplication::processEvents();
}

void TQtMainThread::WaitForEvents(int AMaxMS) {
  if (AMaxMS <= 0) {
    QCoreApplication::processEvents();
    return;
  }
  // The dispatcher sleeps until something arrives: a posted event (which is how a job's
  // Synchronize reaches us), a wakeUp(), input, or this timer, which bounds the wait. What
  // arrives is also handled here, so a blocked job goes on at once.
  QTimer bound;
  bound.setSingleShot(true);
  bound.setTimerType(Qt::PreciseTimer);
  bound.start(AMaxMS);
  FEventDispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TQtMainThread::Wake() {
  // wakeUp is thread-safe, and one that comes before the wait starts is not lost: the
  // next wait returns at once.
  FEventDispatcher->wakeUp();
}

bool TQtMainThread::IsMainThread() const {
  return QThread::currentThread() == FGuiThread;
}

TQtMainThreadInstall::TQtMainThreadInstall() {
  MainThread::Install(&FDispatcher);
}

TQtMainThreadInstall::~TQtMainThreadInstall() {
  MainThread::Install(nullptr);
}

} // namespace ostrell
