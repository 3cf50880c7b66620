#pragma once
#include <QApplication>
#include <QTimer>
#include <QtGlobal>
#include <functional>

#include "PortPage.h"

// The window's controls by their ids, for a test's window struct that
// holds the window as `dialog`. A control that is not there ends the test
// program: every later step would only fail the more confusingly.
template <class Window>
struct WindowControls {
  template <class T = QWidget>
  T* Control(const char* id) {
    T* w = Dialog().template findChild<T*>(id);
    if (!w) qFatal("no control %s", id);
    return w;
  }
  template <class T = QWidget>
  T* PageControl(const char* page, const char* id) {
    auto* p = Dialog().template findChild<qtravix::PortPage*>(page);
    T* w = p ? p->template findChild<T*>(id) : nullptr;
    if (!w) qFatal("no control %s/%s", page, id);
    return w;
  }

 private:
  auto& Dialog() { return static_cast<Window*>(this)->dialog; }
};

// Calls `handle` with the next modal window that opens, from inside its
// event loop; `handle` must close it.
inline void OnNextModal(std::function<void(QWidget*)> handle) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, handle] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      handle(modal);
    }
  });
  timer->start(10);
}
