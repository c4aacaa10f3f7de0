// interop/ClientIntf.hpp - the dispatcher between the HTTP front end and
// the REST implementation.
//
// One ClientIntf lives for one run of the front end. It numbers requests
// (ids from 1), files each request's answer queue before making its one slot
// call, and routes every answer that the REST implementation sends back by
// id to the waiting request, in the order they were sent. Answer functions
// never wait on an HTTP client: a request's queue is bounded, and one that
// overflows ends that request's stream.
#pragma once

#include <interop/ApiCall.hpp>
#include <interop/ClientLogger.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

struct GoCalloryIntf;
struct GoClientLoggerIntf;

namespace interop
{
  /// One request's answers, in arrival order. Filled by the dispatcher,
  /// taken by the request's task; closed after a single-shot request's first
  /// answer, on unsubscription, on overflow and when the dispatcher stops.
  class AnswerQueue
  {
  public:
    virtual ~AnswerQueue() = default;
    /// The next answer if one waits; nullopt when none waits (see closed()).
    virtual std::optional<Answer> tryPop() = 0;
    /// True once closed and drained of what was queued before.
    [[nodiscard]] virtual bool finished() const = 0;
    /// True when it was closed because it overflowed.
    [[nodiscard]] virtual bool overflowed() const = 0;
    /// Called (on the dispatcher's thread, without its locks held) whenever
    /// an answer arrives or the queue closes; replaces an earlier callback.
    /// The request's task uses it to wake its own executor.
    virtual void setNotify(std::function<void()> notify) = 0;
  };

  struct CallResult
  {
    int32_t requestId = -1;
    std::shared_ptr<AnswerQueue> queue;
  };

  class ClientIntf
  {
  public:
    /// Over the two tables of StartHttpFrontend (either may be null).
    ClientIntf(const GoClientLoggerIntf* logger, const GoCalloryIntf* intf);
    ~ClientIntf();
    ClientIntf(const ClientIntf&) = delete;
    ClientIntf& operator=(const ClientIntf&) = delete;

    /// Files a new request and makes its slot call; (-1, no queue) when the
    /// dispatcher has no callback table (before it starts or after it
    /// stopped), without any call.
    CallResult call(const ApiCall& call, std::string_view remoteAddr);
    /// Whether the callback table fills the slot of `operation` (false
    /// before the dispatcher starts and after it stopped). A call of an
    /// operation whose slot is empty is filed and never answered.
    [[nodiscard]] bool offers(Operation operation) const;
    /// Calls the unsubscribe slot, then removes the request and closes its
    /// queue ("Attempt to unsubscribe from the unregistered request %v" when
    /// it is not filed).
    void unsubscribe(int32_t requestId);

    /// The answers as HttpFrontendReceiveData and HttpFrontendReceiveStatus
    /// deliver them. Never wait on a request's client.
    void receiveData(int32_t requestId, std::string_view data);
    void receiveStatus(int32_t requestId, int32_t code, std::string_view message);

    /// Stops: no slot is called once this returns, and every filed request's
    /// queue is closed. Waits for slot calls in progress.
    void stop();

    /// The next request id (an atomic increment; the first is 1).
    int32_t requestID();

    /// Tells the callback table that the front end listens on `port` and
    /// accepts connections (its listening slot, if filled).
    void listening(uint16_t port);

    [[nodiscard]] const ClientLogger& logger() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
