// Callory/foldertree/PermissionCalls.cpp - settling the engine calls of one
// permission change.
#include <Callory/foldertree/PermissionCalls.hpp>

#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>
#include <Callory/core/TraceText.hpp>

#include <Async/Collect.hpp>

#include <Torvik/log/Trace.hpp>

namespace Callory
{
  // Splits the calls into labels and futures, waits until all futures are settled, and goes
  // through the outcomes on the main thread. The client is captured by reference and must outlive
  // the calls, while the guard travels with the continuation.
  void settlePermissionCalls(Callory& client, int requestId, std::vector<PermissionCall> calls, QByteArray context,
                             GcLockGuard hold, std::function<void()> answerChanged)
  {
    std::vector<QString> what;
    std::vector<Async::Future<Async::Unit>> results;
    // Both vectors are filled in the same order, and collectAll keeps that order, so outcome i
    // belongs to label i in the loop below.
    for (PermissionCall& call : calls)
    {
      what.push_back(std::move(call.what));
      results.push_back(std::move(call.result));
    }
    Async::collectAll(std::move(results))
      .via(client.mainThreadExecutor())
      .thenValue([&client, requestId, what = std::move(what), context = std::move(context), hold = std::move(hold),
                  answerChanged = std::move(answerChanged)](std::vector<Async::Try<Async::Unit>>&& outcomes) {
        bool anyDone = false;
        QString texts;
        for (std::size_t i = 0; i < outcomes.size(); ++i)
        {
          if (outcomes[i].hasValue())
          {
            anyDone = true;
            continue;
          }
          const Async::ExceptionWrapper& error = outcomes[i].exception();
          const QString text = error ? QString::fromStdString(error.what()) : QStringLiteral("null exception;");
          texts += text;
          Torvik::Trace::trace("Callory", Torvik::Trace::WARNING, "%s, %s: %s", context.constData(),
                               traceText(what[i]).constData(), traceText(text).constData());
        }
        // One success decides for answerChanged, even if other calls failed.
        if (anyDone)
          return answerChanged();
        // Texts are joined without a separator: failures "A" and "B" give "All request(s) have
        // failed: AB", a single failure "A" just "A".
        client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                               outcomes.size() >= 2 ? QStringLiteral("All request(s) have failed: %1").arg(texts)
                                                    : texts);
      });
  }
} // namespace Callory
