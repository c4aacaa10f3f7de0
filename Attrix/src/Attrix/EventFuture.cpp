#include <Attrix/EventFuture.hpp>

#include <Attrix/Node.hpp>

#include <Torvik/log/Trace.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Promise.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace Attrix
{
  namespace
  {
    /// Shared by the listener (which owns it) and nobody else: when the
    /// listener goes away unfulfilled, the promise breaks.
    template <typename T, typename Filter>
    struct Context
    {
      explicit Context(Filter f) : filter(std::move(f)) {}
      Filter filter;
      Async::Promise<T> promise;
      /// Set by the first matching sending; concurrent sendings on other
      /// threads must not fulfil twice.
      std::atomic<bool> done{false};
    };

    template <typename T>
    Async::Future<T> refuse(const char* where, const QByteArray& event, const char* why)
    {
      Torvik::Trace::error("%s # %s (event '%s')", where, why, event.constData());
      return Async::makeFuture<T>(Async::ExceptionWrapper(std::invalid_argument(why)));
    }

    template <typename T>
    Async::Future<T> removeWhenDone(Async::Future<T> future, Node* node, int id)
    {
      // Runs only on a value, which only a delivery by the living node gives.
      return std::move(future).thenValue([node, id](T value) {
        node->eventRemoveListener(id);
        return value;
      });
    }
  }

  Async::Future<Async::Unit> wrapEvent(Node* node, const QByteArray& event, std::function<bool()> filter)
  {
    if (!node)
      return refuse<Async::Unit>("Attrix::wrapEvent", event, "no node given");
    if (!filter)
      return refuse<Async::Unit>("Attrix::wrapEvent", event, "empty filter function");

    using C = Context<Async::Unit, std::function<bool()>>;
    auto context = std::make_shared<C>(std::move(filter));
    Async::Future<Async::Unit> future = context->promise.getFuture();
    const int id = node->eventAddListener(
      event,
      [context] {
        if (context->done.load() || !context->filter() || context->done.exchange(true))
          return;
        context->promise.setValue(Async::unit);
      },
      Node::DIRECT);
    return removeWhenDone(std::move(future), node, id);
  }

  Async::Future<Async::Unit> wrapEvent(Node* node, const QByteArray& event)
  {
    return wrapEvent(node, event, [] { return true; });
  }

  Async::Future<Torvik::BinaryData> wrapBdEvent(Node* node, const QByteArray& event,
                                                std::function<bool(Torvik::BinaryData&)> filter)
  {
    if (!node)
      return refuse<Torvik::BinaryData>("Attrix::wrapBdEvent", event, "no node given");
    if (!filter)
      return refuse<Torvik::BinaryData>("Attrix::wrapBdEvent", event, "empty filter function");

    using C = Context<Torvik::BinaryData, std::function<bool(Torvik::BinaryData&)>>;
    auto context = std::make_shared<C>(std::move(filter));
    Async::Future<Torvik::BinaryData> future = context->promise.getFuture();
    const int id = node->eventAddListenerBd(
      event,
      [context](Torvik::BinaryData& data) {
        if (context->done.load() || !context->filter(data) || context->done.exchange(true))
          return;
        data.rewind();
        context->promise.setValue(Torvik::BinaryData(data));
      },
      Node::DIRECT);
    return removeWhenDone(std::move(future), node, id);
  }

  Async::Future<Torvik::BinaryData> wrapBdEvent(Node* node, const QByteArray& event)
  {
    return wrapBdEvent(node, event, [](Torvik::BinaryData&) { return true; });
  }
}
