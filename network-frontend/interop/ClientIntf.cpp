/*
 * Turns each ApiCall into one call through a C callback table and brings the answers back by
 * request id. ClientIntf::call files a bounded queue under a new id, then calls the slot;
 * receiveData and receiveStatus go through D::deliver, which pushes into that queue, and the
 * reader drains it with tryPop. The filed requests, the table pointer and the count of running
 * slot calls share one mutex, which is not held while a slot or a notify callback runs. Stopping
 * clears the table pointer first, then waits for the count to reach zero.
 */
#include <interop/ClientIntf.hpp>

#include <interop/NetworkFrontend.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace interop
{
  namespace
  {
    // A queue holds at most this many answers, or this many bytes of
    // answer text, before it counts as not read by its client.
    constexpr size_t MaxQueuedAnswers = 1024;
    // 64 shifted left by 20 is 67,108,864 bytes. The limit on the number of answers is needed
    // beside it, because answers with empty text add nothing to the byte count.
    constexpr size_t MaxQueuedBytes = size_t(64) << 20;

    // Counts the text alone, not the status code or the container's overhead. push and tryPop both
    // measure with it, so an answer is subtracted with the size it was added with.
    size_t answerBytes(const Answer& answer)
    {
      if (const auto* data = std::get_if<std::string>(&answer))
        return data->size();
      return std::get<Status>(answer).message.size();
    }

    // The thin C callers of the slots: each passes the table's `callory`.
    void call_unsubscribe(const GoCalloryIntf* intf, int32_t requestId)
    {
      if (intf->unsubscribe)
        intf->unsubscribe(intf->callory, requestId);
    }
    void call_get_server_info(const GoCalloryIntf* intf, int32_t requestId)
    {
      // Unlike the request slots below, this one gets the bare id, so neither token nor remote
      // address reaches it. As in the other callers, an empty slot is skipped silently: the
      // request then stays filed without an answer until unsubscribe or stop, which is why
      // offers() exists.
      if (intf->get_server_info)
        intf->get_server_info(intf->callory, requestId);
    }
    void call_get_document(const GoCalloryIntf* intf, const GoRequest* request, bool subscribe,
                           const GoDocumentLocator* doc, const char* query)
    {
      if (intf->get_document)
        intf->get_document(intf->callory, request, subscribe, doc, query);
    }
    void call_get_document_list(const GoCalloryIntf* intf, const GoRequest* request, bool subscribe,
                                GoDocumentType type, const char* query)
    {
      if (intf->get_document_list)
        intf->get_document_list(intf->callory, request, subscribe, type, query);
    }
    void call_set_document(const GoCalloryIntf* intf, const GoRequest* request, const GoDocumentLocator* doc,
                           const char* params, const char* query)
    {
      if (intf->set_document)
        intf->set_document(intf->callory, request, doc, params, query);
    }
    void call_create_document(const GoCalloryIntf* intf, const GoRequest* request, GoDocumentType type,
                              const char* params, const char* query)
    {
      if (intf->create_document)
        intf->create_document(intf->callory, request, type, params, query);
    }
    void call_delete_document(const GoCalloryIntf* intf, const GoRequest* request, const GoDocumentLocator* doc,
                              const char* query)
    {
      if (intf->delete_document)
        intf->delete_document(intf->callory, request, doc, query);
    }
    void call_get_element(const GoCalloryIntf* intf, const GoRequest* request, bool subscribe,
                          const GoElementLocator* element, const char* query)
    {
      if (intf->get_element)
        intf->get_element(intf->callory, request, subscribe, element, query);
    }
    void call_get_element_list(const GoCalloryIntf* intf, const GoRequest* request, bool subscribe,
                               const GoDocumentLocator* document, GoElementType type, const char* query)
    {
      if (intf->get_element_list)
        intf->get_element_list(intf->callory, request, subscribe, document, type, query);
    }
    void call_get_asset(const GoCalloryIntf* intf, const GoRequest* request, const GoElementLocator* element,
                        const char* query)
    {
      if (intf->get_asset)
        intf->get_asset(intf->callory, request, element, query);
    }
    void call_set_element(const GoCalloryIntf* intf, const GoRequest* request, const GoElementLocator* element,
                          const char* params, const char* query)
    {
      if (intf->set_element)
        intf->set_element(intf->callory, request, element, params, query);
    }
    void call_create_element(const GoCalloryIntf* intf, const GoRequest* request, const GoDocumentLocator* doc,
                             GoElementType type, const char* params, const char* query)
    {
      if (intf->create_element)
        intf->create_element(intf->callory, request, doc, type, params, query);
    }
    void call_delete_element(const GoCalloryIntf* intf, const GoRequest* request, const GoElementLocator* element,
                             const char* query)
    {
      if (intf->delete_element)
        intf->delete_element(intf->callory, request, element, query);
    }
    void call_login(const GoCalloryIntf* intf, const GoRequest* request, const char* params)
    {
      if (intf->login)
        intf->login(intf->callory, request, params);
    }
    void call_saml_login(const GoCalloryIntf* intf, const GoRequest* request, const char* params)
    {
      if (intf->saml_login)
        intf->saml_login(intf->callory, request, params);
    }
    void call_logout(const GoCalloryIntf* intf, const GoRequest* request, const char* params)
    {
      if (intf->logout)
        intf->logout(intf->callory, request, params);
    }
    void call_get_mipmap_info(const GoCalloryIntf* intf, const GoRequest* request, const char* publicHashHex,
                              uint32_t page, const char* canvasId)
    {
      if (intf->get_mipmap_info)
        intf->get_mipmap_info(intf->callory, request, publicHashHex, page, canvasId);
    }
    void call_get_mipmap_level(const GoCalloryIntf* intf, const GoRequest* request, const char* publicHashHex,
                               uint32_t page, uint32_t level, const char* canvasId)
    {
      if (intf->get_mipmap_level)
        intf->get_mipmap_level(intf->callory, request, publicHashHex, page, level, canvasId);
    }
    void call_get_asset_by_hash(const GoCalloryIntf* intf, const GoRequest* request, const char* publicHashHex,
                                const char* canvasId)
    {
      if (intf->get_asset_by_hash)
        intf->get_asset_by_hash(intf->callory, request, publicHashHex, canvasId);
    }

    // The document locator and the element type travel separately here, as in create_element:
    // there is no element id to build an element locator from.
    void call_check_upload(const GoCalloryIntf* intf, const GoRequest* request, const GoDocumentLocator* doc,
                           GoElementType type, const char* query)
    {
      if (intf->check_upload)
        intf->check_upload(intf->callory, request, doc, type, query);
    }

    /// Whether the table fills the slot of `operation`.
    bool hasSlot(const GoCalloryIntf& intf, Operation operation)
    {
      // The switch has no default, so a compiler that warns about unhandled enumerators can point
      // out an operation added without its slot. A new operation also needs a case in
      // ClientIntf::call and in operationSlotName.
      switch (operation)
      {
      case Operation::GetServerInfo:
        return intf.get_server_info != nullptr;
      case Operation::GetDocument:
        return intf.get_document != nullptr;
      case Operation::GetDocumentList:
        return intf.get_document_list != nullptr;
      case Operation::SetDocument:
        return intf.set_document != nullptr;
      case Operation::CreateDocument:
        return intf.create_document != nullptr;
      case Operation::DeleteDocument:
        return intf.delete_document != nullptr;
      case Operation::GetElement:
        return intf.get_element != nullptr;
      case Operation::GetElementList:
        return intf.get_element_list != nullptr;
      case Operation::GetAsset:
        return intf.get_asset != nullptr;
      case Operation::SetElement:
        return intf.set_element != nullptr;
      case Operation::CreateElement:
        return intf.create_element != nullptr;
      case Operation::DeleteElement:
        return intf.delete_element != nullptr;
      case Operation::Login:
        return intf.login != nullptr;
      case Operation::SamlLogin:
        return intf.saml_login != nullptr;
      case Operation::Logout:
        return intf.logout != nullptr;
      case Operation::GetMipmapInfo:
        return intf.get_mipmap_info != nullptr;
      case Operation::GetMipmapLevel:
        return intf.get_mipmap_level != nullptr;
      case Operation::GetAssetByHash:
        return intf.get_asset_by_hash != nullptr;
      case Operation::CheckUpload:
        return intf.check_upload != nullptr;
      }
      // Only a value outside the enumerators gets here; it counts as not offered.
      return false;
    }

    // One request's bounded answer queue.
    class BoundedAnswerQueue final : public AnswerQueue
    {
    public:
      // Does not wait. An empty result means either that nothing has arrived yet or that the
      // stream is over; finished() tells the two apart.
      std::optional<Answer> tryPop() override
      {
        std::lock_guard lock(m_mutex);
        if (m_answers.empty())
          return std::nullopt;
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        // Measured on the local answer, which now owns the text; the element in the deque was
        // moved from and is already gone.
        m_bytes -= answerBytes(answer);
        return answer;
      }

      [[nodiscard]] bool finished() const override
      {
        std::lock_guard lock(m_mutex);
        // Closed alone is not enough: a single-shot queue closes together with its first answer,
        // so it holds one answer while closed and is finished only after tryPop has taken it.
        return m_closed && m_answers.empty();
      }

      [[nodiscard]] bool overflowed() const override
      {
        std::lock_guard lock(m_mutex);
        // Stays true once set, also after the queue is drained, so the reader can ask for the
        // reason at the end of the stream.
        return m_overflowed;
      }

      // Does not call the new callback for answers that are already queued, so a reader has to try
      // tryPop once after setting it.
      void setNotify(std::function<void()> notify) override
      {
        std::lock_guard lock(m_mutex);
        // Held by shared_ptr so that push and close can hand out a reference under the lock and
        // the caller can run it later. A replaced callback may therefore still run once after this
        // returns, and what it captures must allow for that.
        m_notify = std::make_shared<std::function<void()>>(std::move(notify));
      }

      /// Appends an answer unless closed; when the queue is full it is
      /// closed instead, with one last status that ends the stream. Returns
      /// the callback to call (outside every lock), or null.
      std::shared_ptr<std::function<void()>> push(Answer answer, bool closeAfter)
      {
        std::lock_guard lock(m_mutex);
        // A subscription stays filed after its queue overflowed, so further answers can still
        // arrive here. They are dropped, and the null result keeps the reader from being woken for
        // nothing.
        if (m_closed)
          return nullptr;
        const size_t bytes = answerBytes(answer);
        // With 60 MiB queued, an answer of 5 MiB makes 65 and overflows, while one of exactly 4
        // MiB still fits. A single answer above 64 MiB overflows even an empty queue.
        if (m_answers.size() >= MaxQueuedAnswers || m_bytes + bytes > MaxQueuedBytes)
        {
          // Goes in past the limits on purpose: after 1024 queued answers this status is the
          // 1025th. The answer that did not fit is discarded, and those queued before it can still
          // be read.
          m_answers.emplace_back(
            Status{int32_t(ErrorCode::InternalServerError), "The client does not read its answers"});
          m_closed = true;
          m_overflowed = true;
          return m_notify;
        }
        m_bytes += bytes;
        m_answers.push_back(std::move(answer));
        // Closing under the same lock as the append means that a reader who has popped the only
        // answer sees finished() at once, with no gap in which it would wait for more.
        if (closeAfter)
          m_closed = true;
        return m_notify;
      }

      // Keeps the queued answers for the reader and only refuses new ones. Returns null when the
      // queue was closed before, so the end of a stream is not announced twice.
      std::shared_ptr<std::function<void()>> close()
      {
        std::lock_guard lock(m_mutex);
        if (m_closed)
          return nullptr;
        m_closed = true;
        return m_notify;
      }

    private:
      mutable std::mutex m_mutex;
      std::deque<Answer> m_answers;
      size_t m_bytes = 0;
      bool m_closed = false;
      bool m_overflowed = false;
      std::shared_ptr<std::function<void()>> m_notify;
    };

    // Must run without the dispatcher's or the queue's mutex held: the callback may call tryPop or
    // go back into the dispatcher, and std::mutex cannot be locked twice by one thread. The second
    // test skips an empty std::function, which would throw when called.
    void callNotify(const std::shared_ptr<std::function<void()>>& notify)
    {
      if (notify && *notify)
        (*notify)();
    }

    // One filed request. It is found by id in D::requests and removed by its single answer, by
    // unsubscribe or by stop.
    struct Entry
    {
      // Shared with the CallResult, so the reader can go on draining the queue after the entry has
      // been erased.
      std::shared_ptr<BoundedAnswerQueue> queue;
      bool singleShot = true;
    };
  }

  // The dispatcher's shared state. Where both locks are needed, `mutex` is taken before a queue's
  // own mutex; code that took them the other way round could deadlock.
  class ClientIntf::D
  {
  public:
    D(const GoClientLoggerIntf* loggerIntf, const GoCalloryIntf* callbacks) : logger(loggerIntf), intf(callbacks) {}

    /// Counts a slot call in progress, unless the dispatcher has stopped;
    /// the table to call, or null.
    const GoCalloryIntf* beginSlotCall()
    {
      // Test and count happen under one lock, so stop() either sees this call in the count and
      // waits for it, or has already cleared the table and the call gets null. Each non-null
      // result needs exactly one endSlotCall.
      std::lock_guard lock(mutex);
      if (!intf)
        return nullptr;
      ++slotCalls;
      return intf;
    }

    void endSlotCall()
    {
      std::lock_guard lock(mutex);
      // Only the last call to finish wakes stop(): with two in progress, the first lowers the
      // count to 1 and says nothing.
      if (--slotCalls == 0)
        idle.notify_all();
    }

    // Routes one answer to its queue. The push happens under `mutex`, so no unsubscribe or stop
    // can remove the entry in between; the notify callback and the logging wait until the lock is
    // released. A slot may answer from inside its own call, since `mutex` is free at that time.
    void deliver(int32_t requestId, Answer answer, const char* unregisteredText)
    {
      std::shared_ptr<std::function<void()>> notify;
      bool filed = false;
      {
        std::lock_guard lock(mutex);
        // A stopped dispatcher drops its answers silently.
        if (!intf)
          return;
        const auto found = requests.find(requestId);
        if (found != requests.end())
        {
          filed = true;
          const bool singleShot = found->second.singleShot;
          notify = found->second.queue->push(std::move(answer), singleShot);
          // A second answer to the same single-shot id is then no longer found and ends in the
          // error log below.
          if (singleShot)
            requests.erase(found);
        }
      }
      if (filed)
        return callNotify(notify);
      // Locks `mutex` again, which works only because the block above has released it.
      if (isRecentlyEnded(requestId))
      {
        // The stream closed while its last answer was on its way: the
        // answer has no reader any more, and that is no fault.
        logger.logDebug("Dropped an answer of the ended stream %v", requestId);
        return;
      }
      logger.logError(unregisteredText, requestId);
    }

    /// Remembers a subscription that its client ended (bounded: the latest
    /// `RecentlyEndedCount`). Under `mutex`.
    void noteEnded(int32_t requestId)
    {
      // An id already present is not queued again. The set and the deque thus hold the same ids
      // once each, and dropping the front of one cannot leave a stale id in the other.
      if (!recentlyEndedSet.insert(requestId).second)
        return;
      recentlyEnded.push_back(requestId);
      // The 4097th id pushes out the oldest. A late answer for an id forgotten this way is logged
      // as an error instead of being dropped quietly.
      if (recentlyEnded.size() > RecentlyEndedCount)
      {
        recentlyEndedSet.erase(recentlyEnded.front());
        recentlyEnded.pop_front();
      }
    }

    bool isRecentlyEnded(int32_t requestId)
    {
      std::lock_guard lock(mutex);
      return recentlyEndedSet.contains(requestId);
    }

    ClientLogger logger;
    // Atomic because requestID() is public and takes no lock.
    std::atomic<int32_t> idCounter{0};

    std::mutex mutex;
    // Signalled when `slotCalls` falls to zero; stop() is what waits on it.
    std::condition_variable idle;
    // Guarded by `mutex`: the table (null once stopped), the filed
    // requests and the number of slot calls in progress.
    const GoCalloryIntf* intf;
    std::unordered_map<int32_t, Entry> requests;
    int slotCalls = 0;
    /// Subscriptions ended by their client: a late answer of one is
    /// dropped quietly (the REST side sent it before it learnt of the end).
    static constexpr size_t RecentlyEndedCount = 4096;
    // Holds the ids in the order they ended, for eviction; the set beside it answers the lookup
    // without a scan.
    std::deque<int32_t> recentlyEnded;
    std::unordered_set<int32_t> recentlyEndedSet;
  };

  // Keeps the pointer to the callback table and does not copy the table, so it has to stay valid
  // until stop() has returned.
  ClientIntf::ClientIntf(const GoClientLoggerIntf* logger, const GoCalloryIntf* intf)
    : m_d(std::make_unique<D>(logger, intf))
  {
  }

  // Notify callbacks of requests that are still filed run from here, so what they capture must
  // still be alive.
  ClientIntf::~ClientIntf() { stop(); }

  // fetch_add returns the value before the increment: the first call gets 0 and returns 1. An id
  // taken here directly is not filed and leaves a gap in the numbers of call().
  int32_t ClientIntf::requestID() { return m_d->idCounter.fetch_add(1) + 1; }

  // Belongs to no request, so nothing is filed, but it counts as a slot call and stop() waits for
  // it. Does nothing once the dispatcher has stopped.
  void ClientIntf::listening(uint16_t port)
  {
    const GoCalloryIntf* intf = m_d->beginSlotCall();
    if (!intf)
      return;
    if (intf->listening)
      intf->listening(intf->callory, port);
    m_d->endSlotCall();
  }

  // The result holds for the moment of the call only; the dispatcher may stop right after it, so
  // call() tests the table again itself.
  bool ClientIntf::offers(Operation operation) const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->intf && hasSlot(*m_d->intf, operation);
  }

  const ClientLogger& ClientIntf::logger() const { return m_d->logger; }

  CallResult ClientIntf::call(const ApiCall& call, std::string_view remoteAddr)
  {
    // GetDocument with the flag set gives false and stays filed for more answers; GetDocument
    // without it, or Login with it, gives true and ends with the first answer.
    const bool singleShot = !(operationSubscribes(call.operation) && call.subscribe);
    auto queue = std::make_shared<BoundedAnswerQueue>();
    int32_t requestId;
    const GoCalloryIntf* intf;
    {
      // Filed before the slot call, so no answer can overtake its request.
      std::lock_guard lock(m_d->mutex);
      intf = m_d->intf;
      // The caller recognises this by the null queue and the id -1, and has to test for it before
      // reading answers.
      if (!intf)
        return CallResult{};
      requestId = requestID();
      m_d->requests[requestId] = Entry{queue, singleShot};
      // Counted by hand, as beginSlotCall would lock `mutex` a second time. Filing and counting in
      // one locked step keeps stop() from slipping in between them.
      ++m_d->slotCalls;
    }

    // NUL-terminated copies of every text, alive for the slot call.
    const std::string remote(remoteAddr);
    const std::string token = call.authToken;
    const std::string docId = call.document.docId;
    const std::string elementDocId = call.element.document.docId;
    const std::string elementId = call.element.elementId;
    const std::string params = call.params;
    const std::string query = call.query;
    const std::string hash = call.publicHashHex;
    const std::string canvasId = call.canvasId;

    // The two login calls pass a null token whatever the ApiCall carries. The other operations
    // that take a GoRequest pass a non-null pointer, even to an empty token.
    const bool anonymous = call.operation == Operation::Login || call.operation == Operation::SamlLogin;
    // This struct and the two locators only point into the strings above, so those have to be
    // declared first and outlive the slot call.
    const GoRequest request{requestId, remote.c_str(), anonymous ? nullptr : token.c_str()};
    const GoDocumentLocator doc{docId.c_str(), call.document.docType};
    const GoElementLocator element{GoDocumentLocator{elementDocId.c_str(), call.element.document.docType},
                                   elementId.c_str(), call.element.elementType};

    try
    {
      switch (call.operation)
      {
      case Operation::GetServerInfo:
        call_get_server_info(intf, requestId);
        break;
      case Operation::GetDocument:
        call_get_document(intf, &request, call.subscribe, &doc, query.c_str());
        break;
      case Operation::GetDocumentList:
        call_get_document_list(intf, &request, call.subscribe, call.documentType, query.c_str());
        break;
      case Operation::SetDocument:
        call_set_document(intf, &request, &doc, params.c_str(), query.c_str());
        break;
      case Operation::CreateDocument:
        call_create_document(intf, &request, call.documentType, params.c_str(), query.c_str());
        break;
      case Operation::DeleteDocument:
        call_delete_document(intf, &request, &doc, query.c_str());
        break;
      case Operation::GetElement:
        call_get_element(intf, &request, call.subscribe, &element, query.c_str());
        break;
      case Operation::GetElementList:
        call_get_element_list(intf, &request, call.subscribe, &doc, call.elementType, query.c_str());
        break;
      case Operation::GetAsset:
        call_get_asset(intf, &request, &element, query.c_str());
        break;
      case Operation::SetElement:
        call_set_element(intf, &request, &element, params.c_str(), query.c_str());
        break;
      case Operation::CreateElement:
        call_create_element(intf, &request, &doc, call.elementType, params.c_str(), query.c_str());
        break;
      case Operation::DeleteElement:
        call_delete_element(intf, &request, &element, query.c_str());
        break;
      case Operation::Login:
        call_login(intf, &request, params.c_str());
        break;
      case Operation::SamlLogin:
        call_saml_login(intf, &request, params.c_str());
        break;
      case Operation::Logout:
        call_logout(intf, &request, params.c_str());
        break;
      case Operation::GetMipmapInfo:
        call_get_mipmap_info(intf, &request, hash.c_str(), call.page, canvasId.c_str());
        break;
      case Operation::GetMipmapLevel:
        call_get_mipmap_level(intf, &request, hash.c_str(), call.page, call.level, canvasId.c_str());
        break;
      case Operation::GetAssetByHash:
        call_get_asset_by_hash(intf, &request, hash.c_str(), canvasId.c_str());
        break;
      case Operation::CheckUpload:
        call_check_upload(intf, &request, &doc, call.elementType, query.c_str());
        break;
      }
    }
    catch (...)
    {
      // Without this a throwing slot would leave the count above zero and stop() would wait
      // forever.
      m_d->endSlotCall();
      throw;
    }
    m_d->endSlotCall();
    // The answer may already be in the queue by now, or the queue may even be closed, if the slot
    // answered during its call.
    return CallResult{requestId, queue};
  }

  // Works on single-shot requests too, as long as they are unanswered.
  void ClientIntf::unsubscribe(int32_t requestId)
  {
    const GoCalloryIntf* intf = m_d->beginSlotCall();
    if (!intf)
      return;
    try
    {
      // Called while the request is still filed, so answers sent during the call still reach the
      // queue. It is called for an unknown id as well, since the lookup comes later.
      call_unsubscribe(intf, requestId);
    }
    catch (...)
    {
      m_d->endSlotCall();
      throw;
    }
    m_d->endSlotCall();

    std::shared_ptr<std::function<void()>> notify;
    bool unknown = false;
    {
      std::lock_guard lock(m_d->mutex);
      const auto found = m_d->requests.find(requestId);
      if (found != m_d->requests.end())
      {
        notify = found->second.queue->close();
        m_d->requests.erase(found);
        // Noted in the same locked step as the removal, so a late answer finds the id either filed
        // or among the ended ones, never in neither place.
        m_d->noteEnded(requestId);
      }
      else
        unknown = m_d->intf != nullptr;
    }
    if (unknown)
      m_d->logger.logWarning("Attempt to unsubscribe from the unregistered request %v", requestId);
    callNotify(notify);
  }

  void ClientIntf::receiveData(int32_t requestId, std::string_view data)
  {
    // The text is copied into the answer because it may be read long after the caller's view has
    // ended.
    m_d->deliver(requestId, Answer(std::string(data)), "Received a data for the unregistered request %v");
  }

  void ClientIntf::receiveStatus(int32_t requestId, int32_t code, std::string_view message)
  {
    m_d->deliver(requestId, Answer(Status{code, std::string(message)}),
                 "Received a status for the unregistered request %v");
  }

  // May be called again: the second time there is no table and no request left. It must not be
  // called from inside a slot, whose own count would keep it waiting forever.
  void ClientIntf::stop()
  {
    std::vector<std::shared_ptr<std::function<void()>>> notifies;
    {
      std::unique_lock lock(m_d->mutex);
      // Comes first: from here on beginSlotCall and call() hand out nothing and deliver drops its
      // answers, so the count can only fall.
      m_d->intf = nullptr;
      // close() gives null for a queue that had overflowed or has no callback; callNotify accepts
      // that.
      for (auto& [id, entry] : m_d->requests)
        notifies.push_back(entry.queue->close());
      m_d->requests.clear();
      // No slot is called once this returns: wait for those in progress.
      m_d->idle.wait(lock, [this] { return m_d->slotCalls == 0; });
    }
    // Runs after the lock is released and the last slot call has ended, so a callback may use the
    // dispatcher and finds it stopped.
    for (const auto& notify : notifies)
      callNotify(notify);
  }
}
