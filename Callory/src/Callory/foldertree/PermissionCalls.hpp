// Callory/foldertree/PermissionCalls.hpp - the engine calls of one permission
// change of a canvas or a folder, settled together: the caller sees the
// permissions after the change when one call at least succeeded, and each
// failure beside it is logged, since the answer does not show it.
#pragma once

#include <Async/Future.hpp>

#include <QtCore/QString>

#include <functional>
#include <vector>

namespace Callory
{
  class Callory;
  class GcLockGuard;

  /// One engine call of a permission change, with what it was about ("user
  /// 7", "link_permission") for the log when it fails.
  struct PermissionCall
  {
    QString what;
    Async::Future<Async::Unit> result;
  };

  /// Waits for every call on the main thread and logs each failure at
  /// WARNING as "<context>, <what>: <text>"; then runs `answerChanged` when a
  /// call succeeded, else answers `requestId` 4 with the failures' texts
  /// ("All request(s) have failed: ..." for more than one call). `hold` keeps
  /// the model until then.
  void settlePermissionCalls(Callory& client, int requestId, std::vector<PermissionCall> calls, QByteArray context,
                             GcLockGuard hold, std::function<void()> answerChanged);
} // namespace Callory
