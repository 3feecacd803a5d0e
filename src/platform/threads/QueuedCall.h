#pragma once
// Calls queued into the event loop of the thread that owns a context object. Qt's event queue orders
// everything the posting thread did before the call ahead of the call (and, for a blocking call, the
// call ahead of what the poster does after it), but Qt is not built with ThreadSanitizer, which cannot
// see that order and reports the hand-off as a race. In a ThreadSanitizer build these mark the order
// on a token of each call; elsewhere they are plain QMetaObject::invokeMethod calls.

#include <utility>

#include <QMetaObject>
#include <QObject>

#if defined(__SANITIZE_THREAD__)
#define BRELVOX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRELVOX_TSAN 1
#endif
#endif

#ifdef BRELVOX_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#endif

namespace brelvox {

// Runs fn later on the context's thread; false when Qt refused the call.
template <class Fn>
bool postQueued(QObject* context, Fn fn) {
#ifdef BRELVOX_TSAN
  char* order = new char;
  __tsan_release(order);
  // Qt copies the call into its own event while the queue is already the hand-off.
  __tsan_ignore_thread_begin();
  bool posted = QMetaObject::invokeMethod(
      context,
      [order, fn = std::move(fn)]() mutable {
        __tsan_acquire(order);
        delete order;
        fn();
      },
      Qt::QueuedConnection);
  __tsan_ignore_thread_end();
  return posted;
#else
  return QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
#endif
}

// Runs fn on the context's thread and waits until it has returned. Never call it on that thread.
template <class Fn>
bool callBlocking(QObject* context, Fn fn) {
#ifdef BRELVOX_TSAN
  char before = 0;
  char after = 0;
  __tsan_release(&before);
  __tsan_ignore_thread_begin();
  bool called = QMetaObject::invokeMethod(
      context,
      [&before, &after, &fn] {
        __tsan_acquire(&before);
        fn();
        __tsan_release(&after);
      },
      Qt::BlockingQueuedConnection);
  __tsan_ignore_thread_end();
  __tsan_acquire(&after);
  return called;
#else
  return QMetaObject::invokeMethod(context, std::move(fn), Qt::BlockingQueuedConnection);
#endif
}

}  // namespace brelvox
