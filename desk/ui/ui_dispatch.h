// How background work reaches the UI thread. A task runs on a detached thread that touches no widget; its one
// report is posted to the UI thread's event loop, where the receiver (if it still exists) emits its signal.
#pragma once

#include <QPointer>
#include <functional>

namespace zdesk {

// Makes posting possible; call once on the UI thread after the application object exists.
void ui_dispatch_install();

// Queues `fn` to run on the UI thread. Safe from any thread; dropped when the application is gone.
bool ui_post(std::function<void()> fn);

// Posts `fn(receiver)` to the UI thread, skipped when the receiver was deleted meanwhile.
template <class T, class F>
bool ui_post_to(const QPointer<T>& receiver, F fn) {
  return ui_post([receiver, fn = std::move(fn)]() mutable {
    if (T* r = receiver.data()) fn(r);
  });
}

// Runs `task` on a detached thread; an escaping exception is logged under `what` and swallowed.
void run_detached(const char* what, std::function<void()> task);

}  // namespace zdesk
