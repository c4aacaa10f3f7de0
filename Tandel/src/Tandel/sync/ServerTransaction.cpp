#include <Tandel/sync/ServerTransaction.hpp>

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ForwardedTransaction.hpp>
#include <Tandel/sync/ServerDocumentConnectionBase.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>
#include <Tandel/sync/ServerTransactionRules.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>
#include <utility>

namespace Tandel
{
  namespace
  {
    int s_maxActions = ServerTransaction::DefaultMaxActions;

    ServerTransaction::Rules& rules()
    {
      static ServerTransaction::Rules instance;
      return instance;
    }

    using ActingScope = ServerDocumentActingScope;

    /// The connection of the document's creator, which a forwarded
    /// transaction's bracket goes to; std::logic_error "Creator of the
    /// document is unknown" without one.
    ServerDocumentConnectionBase& creatorOf(ServerDocument& document)
    {
      ServerDocumentConnectionBase* creator = ServerDocumentConnectionBase::of(document.findCreator());
      if (!creator)
        throw std::logic_error("Creator of the document is unknown");
      return *creator;
    }

    /// The bracket of the perform step of a validated transaction: to every
    /// connection but the acting one unless the state must be forwarded;
    /// then only to the creator's connection (the begin, and the end asking
    /// for a reply).
    void bracketBegin(ServerDocument& document, uint64_t id, const ServerTransactionState& state)
    {
      if (state.mustForward)
        creatorOf(document).transactionBegin(id);
      else
        document.transactionBegin(id);
    }

    void bracketEnd(ServerDocument& document, uint64_t id, const ServerTransactionState& state)
    {
      if (state.mustForward)
        creatorOf(document).transactionEnd(id);
      else
        document.transactionEnd(id);
    }
  }

  class ServerTransaction::D
  {
  public:
    explicit D(ServerDocumentConnectionBase* owner) : connection(owner) {}

    ServerDocumentConnectionBase* connection;
    std::vector<std::shared_ptr<ServerNodeSyncAction>> actions;
    uint64_t id = 0;
    std::shared_ptr<ServerTransactionState> state;
    bool overflowed = false;
  };

  ServerTransaction::ServerTransaction(ServerDocumentConnectionBase* connection) : m_d(std::make_unique<D>(connection))
  {
  }

  ServerTransaction::~ServerTransaction() = default;

  uint64_t ServerTransaction::id() const { return m_d->id; }
  bool ServerTransaction::hasOverflowed() const { return m_d->overflowed; }
  const std::vector<std::shared_ptr<ServerNodeSyncAction>>& ServerTransaction::actions() const { return m_d->actions; }
  const std::shared_ptr<ServerTransactionState>& ServerTransaction::state() const { return m_d->state; }
  ServerDocumentConnectionBase* ServerTransaction::connection() const { return m_d->connection; }

  int ServerTransaction::maxActions() { return s_maxActions; }
  void ServerTransaction::setMaxActions(int count) { s_maxActions = count < 1 ? DefaultMaxActions : count; }
  void ServerTransaction::setRules(Rules r) { rules() = std::move(r); }

  void ServerTransaction::begin(uint64_t id)
  {
    if (m_d->id != 0)
      throw std::invalid_argument("ServerTransaction::begin # Already in transaction");
    if (id == 0)
      throw std::invalid_argument("ServerTransaction::begin # Empty ID");
    m_d->id = id;
    m_d->overflowed = false;
    m_d->actions.clear();
  }

  void ServerTransaction::reset()
  {
    m_d->actions.clear();
    m_d->actions.shrink_to_fit();
    m_d->id = 0;
    m_d->state.reset();
    m_d->overflowed = false;
  }

  void ServerTransaction::addAction(std::shared_ptr<ServerNodeSyncAction> action)
  {
    if (!action)
      return;
    if (m_d->id == 0)
    {
      Torvik::Trace::error("ServerTransaction::addAction # No open transaction for %s; dropped",
                           action->className().constData());
      return;
    }
    if (m_d->overflowed)
      return;
    if (m_d->actions.size() >= size_t(s_maxActions))
    {
      Torvik::Trace::error("ServerTransaction::addAction # Transaction %llu of connection %u has more than %d "
                           "actions; none of them is applied",
                           static_cast<unsigned long long>(m_d->id),
                           m_d->connection ? m_d->connection->connectionId() : 0u, s_maxActions);
      m_d->overflowed = true;
      m_d->actions.clear();
      m_d->actions.shrink_to_fit();
      return;
    }
    m_d->actions.push_back(std::move(action));
  }

  void ServerTransaction::sendResponse(uint64_t id, const std::weak_ptr<ServerDocumentConnectionBase>& target,
                                       const MessageTransactionResponse& response)
  {
    const std::shared_ptr<ServerDocumentConnectionBase> connection = target.lock();
    if (!connection)
      return;
    MessageTransactionResponse message;
    message.transactionId = id;
    message.result = response.result;
    message.errorCode = response.errorCode;
    message.text = response.text;
    connection->sendMessage(message);
  }

  void ServerTransaction::sendSuccess(uint64_t id, const std::weak_ptr<ServerDocumentConnectionBase>& target)
  {
    MessageTransactionResponse response;
    response.result = MessageTransactionResponse::ResultApplied;
    response.errorCode = 0;
    sendResponse(id, target, response);
  }

  void ServerTransaction::end(uint64_t id)
  {
    if (m_d->id == 0 || id != m_d->id)
      throw std::invalid_argument("ServerTransaction::end # Invalid ID");
    ServerDocumentConnectionBase* sender = m_d->connection;
    if (!sender)
      throw std::logic_error("ServerTransaction::end # Transaction without connection");
    const std::shared_ptr<ServerDocument> document = sender->document();
    // Taken out first: whatever an action does, the transaction is closed
    // when this returns, and the end reaches every client that got the begin.
    std::vector<std::shared_ptr<ServerNodeSyncAction>> actions = std::move(m_d->actions);
    const bool overflowed = m_d->overflowed;
    reset();
    if (overflowed)
    {
      Torvik::Trace::error("ServerTransaction::end # Transaction %llu of connection %u had too many actions; "
                           "nothing was applied",
                           static_cast<unsigned long long>(id), sender->connectionId());
      return;
    }
    if (!document)
      return;
    {
      ActingScope acting(*document, sender);
      document->transactionBegin(id);
    }
    ServerDocumentConnection& connection = sender->documentConnection();
    for (const std::shared_ptr<ServerNodeSyncAction>& action : actions)
    {
      try
      {
        action->performDocumentSync(connection);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("ServerTransaction::end # Caught exception %s with action %s in transaction %llu",
                             e.what(), action->className().constData(), static_cast<unsigned long long>(id));
      }
    }
    ActingScope acting(*document, sender);
    document->transactionEnd(id);
  }

  void ServerTransaction::endWithReply(uint64_t id, const QHash<QByteArray, QString>& endValues)
  {
    ServerDocumentConnectionBase* sender = m_d->connection;
    if (!sender)
      throw std::logic_error("ServerTransaction::endWithReply # Transaction without connection");
    const std::weak_ptr<ServerDocumentConnectionBase> senderRef = sender->weakConnection();
    const uint64_t openId = m_d->id;

    MessageTransactionResponse response;
    response.result = MessageTransactionResponse::ResultFailed;
    response.errorCode = 0;

    auto answer = [&](uint64_t answerId) {
      // Closed before the answer leaves, so that nothing the answer causes
      // sees this transaction still open.
      reset();
      sendResponse(answerId, senderRef, response);
    };

    if (id != openId)
    {
      response.result = MessageTransactionResponse::ResultRefused;
      response.errorCode = 1;
      response.text = QStringLiteral("Mismatching transaction ID");
      answer(id);
      return;
    }
    if (id == 0)
    {
      response.result = MessageTransactionResponse::ResultRefused;
      response.errorCode = 1;
      response.text = QStringLiteral("Invalid transaction ID");
      answer(0);
      return;
    }
    if (m_d->overflowed)
    {
      response.result = MessageTransactionResponse::ResultRefused;
      response.errorCode = 6;
      response.text =
        QStringLiteral("ServerTransaction::endWithReply # Transaction has more than %1 actions").arg(s_maxActions);
      answer(openId);
      return;
    }

    const std::shared_ptr<ServerDocument> document = sender->document();
    if (!document)
    {
      response.result = MessageTransactionResponse::ResultRefused;
      response.text = QStringLiteral("ServerTransaction::endWithReply # Document connection has no document");
      answer(openId);
      return;
    }
    auto state = std::make_shared<ServerTransactionState>(sender, endValues);
    m_d->state = state;
    // A copy: the list must not change under the walks below.
    const std::vector<std::shared_ptr<ServerNodeSyncAction>> actions = m_d->actions;
    ServerDocumentConnection& connection = sender->documentConnection();

    // Validation: nothing has changed in the document if this fails.
    const bool valid = invokeCatchingSyncErrors(response, [&] {
      for (const auto& action : actions)
        action->validate(connection, *state);
      // The rules over the whole transaction see every action's record.
      validateTransactionRules(*state, connection);
      if (const Rules& r = rules())
        r(connection, *state);
    });
    if (!valid)
    {
      // A reload from the store dropped the ids of the tree the client held
      // until the loaded one reached it; a change made to that old copy
      // names ids that no longer resolve.
      if (sender->hasReplacedTree())
        response.text = QStringLiteral("The document was reloaded from its store; the change was not applied (%1)")
                          .arg(response.text);
      response.result = MessageTransactionResponse::ResultRefused;
      answer(openId);
      return;
    }
    sender->clearReplacedTree();

    uint64_t broadcastId = openId;
    if (state->mustForward)
    {
      ServerDocumentConnectionBase* validating = ServerDocumentConnectionBase::of(document->findCreator());
      if (!validating)
      {
        response.result = MessageTransactionResponse::ResultRefused;
        response.errorCode = 0;
        response.text = QStringLiteral("Transaction must be forwarded, but validating connection can't be found");
        answer(openId);
        return;
      }
      if (validating->protocolVersion() < ProtocolVersion_3_2_0)
      {
        response.result = MessageTransactionResponse::ResultRefused;
        response.errorCode = 0;
        response.text = QStringLiteral("Validating connection does not support transaction forwarding");
        answer(openId);
        return;
      }
      ServerDocumentConnection& validatingConnection = validating->documentConnection();
      const bool forwardable = invokeCatchingSyncErrors(response, [&] {
        for (const auto& action : actions)
          action->validateForward(connection, validatingConnection, *state);
      });
      if (!forwardable)
      {
        answer(openId);
        return;
      }
      broadcastId = sender->makeTransactionId();
    }

    // While the tree is read from the store (a restore of the saved state),
    // the loaded tree replaces the one in memory when the read ends: a change
    // applied now would be answered as applied and then dropped with the tree
    // it went into. It is refused before anything changes; the sender gets
    // the loaded tree like every client of the document.
    if (document->dataBaseLoadingInProgress())
    {
      Torvik::Trace::warning("ServerTransaction::endWithReply # Transaction %llu of connection %u refused: document "
                             "%s is being reloaded from its store",
                             static_cast<unsigned long long>(openId), sender->connectionId(),
                             document->documentId().constData());
      response.result = MessageTransactionResponse::ResultRefused;
      response.errorCode = 0;
      response.text = QStringLiteral("The document is being reloaded from its store; the change was not applied");
      answer(openId);
      return;
    }

    if (!invokeCatchingSyncErrors(response, [&] { bracketBegin(*document, broadcastId, *state); }))
    {
      answer(openId);
      return;
    }
    const bool applied = invokeCatchingSyncErrors(response, [&] {
      if (!state->mustForward)
      {
        for (const auto& action : actions)
          action->performInTransaction(connection, *state);
        state->raiseAfterPerform();
        return;
      }
      ServerDocumentConnectionBase* validating = ServerDocumentConnectionBase::of(document->findCreator());
      if (!validating)
        throw std::logic_error("Validating connection not found");
      ServerDocumentConnection& validatingConnection = validating->documentConnection();
      for (const auto& action : actions)
        action->forward(connection, validatingConnection, *state);
    });
    // The end goes out also after a failed apply step: every begin has its end.
    const bool ended = invokeCatchingSyncErrors(response, [&] { bracketEnd(*document, broadcastId, *state); });
    if (!applied || !ended)
    {
      answer(openId);
      return;
    }

    if (!state->mustForward)
    {
      response.result = MessageTransactionResponse::ResultApplied;
      response.errorCode = 0;
      response.text.clear();
      answer(openId);
      return;
    }

    const bool recorded = invokeCatchingSyncErrors(response, [&] {
      ServerDocumentConnectionBase* validating = ServerDocumentConnectionBase::of(document->findCreator());
      if (!validating)
        throw std::logic_error("Validating connection not found");
      validating->addForwardedTransaction(broadcastId, ForwardedTransaction{senderRef, openId, state});
    });
    if (!recorded)
    {
      // The changes went to the validating client, but its verdict could not
      // be matched: the sender learns of the failure now.
      answer(openId);
      return;
    }
    reset();
  }
} // namespace Tandel
