/*
 * Hands each posted function to the event queue of the context object's thread.
 */
#include "menubar/ui/qt_ui_queue.h"

#include <QMetaObject>

namespace calvex::menubar {

void QtUiQueue::post(std::function<void()> f) {
  QMetaObject::invokeMethod(context_, std::move(f), Qt::QueuedConnection);
}

}  // namespace calvex::menubar
