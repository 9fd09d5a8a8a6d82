// The controller's UI queue on Qt: functions posted from any thread run on
// the thread of the given context object (the GUI thread), in order, from
// its event loop. Functions still queued when the context object is
// destroyed are dropped.
#pragma once

#include <QObject>

#include "menubar/core/controller.h"

namespace calvex::menubar {

class QtUiQueue final : public UiQueue {
 public:
  explicit QtUiQueue(QObject* context) : context_(context) {}
  void post(std::function<void()> f) override;

 private:
  QObject* context_;
};

}  // namespace calvex::menubar
