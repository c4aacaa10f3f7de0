// Tandel/sync/ServerNodeSyncAction.hpp - the base of every server-side action of
// the node-sync stream (nodes, attributes, transactions, per-document
// control, assets).
//
// A client's bundle is turned into actions by `ServerNodeSyncActionFactory`;
// the node-sync handler runs an action either on itself (`target` 0) or hands
// it to the active document connection (`target` 1), whose dispatch runs it
// at once or collects it into the open transaction. The slots below are what
// the dispatch and the transaction call; a concrete action overrides those
// of its message.
#pragma once

#include <Tandel/base/Action.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ServerDocumentConnection;
  class ServerNodeSyncHandler;
  class ServerTransaction;
  class ServerTransactionState;

  /// Owned by shared pointers only (the weak self-reference puts a collected
  /// action into its transaction's list). Main thread only.
  class ServerNodeSyncAction : public Action, public std::enable_shared_from_this<ServerNodeSyncAction>
  {
  public:
    /// Where the node-sync handler sends the action.
    enum Target : int32_t
    {
      /// `performOnHandler` on the node-sync handler itself.
      TargetHandler = 0,
      /// The connection's active document connection (the default).
      TargetDocumentConnection = 1,
    };

    ServerNodeSyncAction();
    ~ServerNodeSyncAction() override;

    /// Slot 3: runs the action on the connection's node-sync handler (target
    /// 0 only). Default: nothing.
    virtual void performOnHandler(ServerNodeSyncHandler& handler);
    /// Slot 4: applies the action at once, outside a transaction (and, one by
    /// one, at a plain transaction end). Expected failures are logged here,
    /// not thrown. Default: nothing.
    virtual void performDocumentSync(ServerDocumentConnection& connection);
    /// Slot 5: checks the action inside a validated transaction, recording
    /// what it introduces in `state`; a broken rule throws. Default: throws
    /// std::logic_error "<class>::validate not implemented".
    virtual void validate(ServerDocumentConnection& connection, ServerTransactionState& state);
    /// Slot 6: applies the validated action. Default: throws std::logic_error
    /// "<class>::performInTransaction not implemented".
    virtual void performInTransaction(ServerDocumentConnection& connection, ServerTransactionState& state);
    /// Slot 7: the action arrived while `transaction` is open on the
    /// connection. Default: while forwarded transactions wait for this
    /// connection's verdict the action runs at once (`performDocumentSync`);
    /// otherwise it is appended to the transaction.
    virtual void performTransactionAdd(ServerDocumentConnection& connection, ServerTransaction& transaction);
    /// Slot 8: checks the action for forwarding to the validating client.
    /// Default: throws std::logic_error "<class>::validateForward not
    /// implemented".
    virtual void validateForward(ServerDocumentConnection& sending, ServerDocumentConnection& validating,
                                 ServerTransactionState& state);
    /// Slot 9: sends the change to the validating client. Default: throws
    /// std::logic_error "<class>::forward not implemented".
    virtual void forward(ServerDocumentConnection& sending, ServerDocumentConnection& validating,
                         ServerTransactionState& state);
    /// Slot 10: whether a document that checks permissions per node accepts
    /// the action outside a transaction. Default: false.
    [[nodiscard]] virtual bool allowedOutsideTransaction() const;

    [[nodiscard]] int32_t target() const { return m_target; }

    /// The run-time class name with its namespace ("Tandel::ServerActionNodeHostChange"),
    /// for logs and the default errors.
    [[nodiscard]] QByteArray className() const;

  protected:
    /// The two handler actions set `TargetHandler` in their constructors.
    void setTarget(int32_t target) { m_target = target; }

  private:
    int32_t m_target = TargetDocumentConnection;
  };

  /// The readable name of a run-time type name: demangled, without a leading
  /// "class ", "struct " or "enum ".
  QByteArray readableTypeName(const char* runtimeName);
} // namespace Tandel
