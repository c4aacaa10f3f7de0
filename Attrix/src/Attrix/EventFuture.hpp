// Attrix/EventFuture.hpp - the next sending of a node event as a future.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QByteArray>

#include <functional>

namespace Attrix
{
  class Node;

  /// A future completed by the first sending of `event` by `node` for which
  /// `filter` returns true; the listener is then removed, on the sending
  /// thread, inside the delivery. When the node dies first the future fails
  /// with Async::BrokenPromise. A null node or an empty filter is refused at
  /// once: the future fails with std::invalid_argument and an error is logged.
  Async::Future<Async::Unit> wrapEvent(Node* node, const QByteArray& event, std::function<bool()> filter);
  Async::Future<Async::Unit> wrapEvent(Node* node, const QByteArray& event);

  /// As wrapEvent, completed with a copy of the event's payload, rewound to
  /// its start. The filter sees the payload as delivered.
  Async::Future<Torvik::BinaryData> wrapBdEvent(Node* node, const QByteArray& event,
                                                std::function<bool(Torvik::BinaryData&)> filter);
  Async::Future<Torvik::BinaryData> wrapBdEvent(Node* node, const QByteArray& event);
}
