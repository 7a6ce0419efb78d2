#pragma once

#include "ostrell/platform/MainThread.h"

class QAbstractEventDispatcher;
class QThread;

namespace ostrell {

// The main-thread dispatcher of the desktop program: the main thread is the thread of the
// QApplication, and work for it travels as Qt events, so that it runs while Qt's event loop
// (or a nested one, a modal dialog's for instance) is running.
//
// Construct it on the GUI thread after the QApplication and install it before any job
// starts; it and the QApplication must outlive every thread that may synchronize.
class TQtMainThread final : public IMainThreadDispatcher {
public:
  TQtMainThread();
  TQtMainThread(const TQtMainThread&) = delete;
  TQtMainThread& operator=(const TQtMainThread&) = delete;

  void Synchronize(const std::function<void()>& AFn) override;
  void ProcessPendingEvents() override;
  void WaitForEvents(int AMaxMS) override;
  void Wake() override;
  bool IsMainThread() const override;

private:
  QThread* FGuiThread;
  QAbstractEventDispatcher* FEventDispatcher;
};

// Installs a TQtMainThread for the lifetime of this object, and puts the built-in dispatcher
// back afterwards.
class TQtMainThreadInstall {
public:
  TQtMainThreadInstall();
  ~TQtMainThreadInstall();
  TQtMainThreadInstall(const TQtMainThreadInstall&) = delete;
  TQtMainThreadInstall& operator=(const TQtMainThreadInstall&) = delete;

  TQtMainThread& Dispatcher() { return FDispatcher; }

private:
  TQtMainThread FDispatcher;
};

} // namespace ostrell
