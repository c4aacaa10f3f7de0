// Callory/canvas/WidgetTreeAnswers.hpp - the one way the canvas model answers
// a request from a future (a commit, a creation): the model is held until the
// answer has been sent, a failure is answered with its status, and nothing
// runs once the model is gone.
#pragma once

#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <memory>
#include <utility>

namespace Callory
{
  template <typename T, typename Send>
  void WidgetTreeModel::answerWhenReady(int requestId, Async::Future<T> outcome, Send send)
  {
    // Held until the answer has been sent: the collection of idle models
    // must not free the model in between.
    auto hold = std::make_shared<GcLockGuard>(this);
    m_commitHolds.insert(hold);
    std::move(outcome).thenTry([this, requestId, send = std::move(send),
                                weakHold = std::weak_ptr<GcLockGuard>(hold)](Async::Try<T>&& result) mutable {
      // No hold left: the model was destroyed (its holds with it) and the
      // request went with it.
      const std::shared_ptr<GcLockGuard> held = weakHold.lock();
      if (!held)
        return;
      if (result.hasException())
      {
        Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG,
                             "WidgetTreeModel::answerWhenReady # request %d refused: %s", requestId,
                             result.exception().what().c_str());
        m_callory.sendErrorStatus(requestId, result.exception());
      }
      else
      {
        send(std::move(result).value());
      }
      m_commitHolds.erase(held);
    });
  }
} // namespace Callory
