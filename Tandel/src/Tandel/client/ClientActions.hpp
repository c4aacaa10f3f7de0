// Tandel/client/ClientActions.hpp - the three families of actions the client
// makes of received messages, one per receiving handler: handshake (stream 0),
// node sync (stream 2) and documents (stream 8), and the hook that vets the
// attribute values a server pushes into "client-state" documents.
#pragma once

#include <Tandel/base/Action.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

namespace Attrix
{
  class Node;
}

namespace Tandel
{
  class AttributeMonitorSimple;
  class ClientDocumentHandler;
  class ClientHandShakeHandler;
  class ClientNodeSyncHandler;
  class ClientTransaction;
  class DocumentConnectionInternal;

  /// The run-time class name of the action, with its namespace.
  QByteArray actionTypeName(const Action& action);

  class ClientHandShakeAction : public Action
  {
  public:
    ~ClientHandShakeAction() override;
    virtual void performOnHandler(ClientHandShakeHandler& handler) = 0;
  };

  class ClientDocumentAction : public Action
  {
  public:
    ~ClientDocumentAction() override;
    virtual void performOnHandler(ClientDocumentHandler& handler) = 0;
  };

  class ClientNodeSyncAction : public Action, public std::enable_shared_from_this<ClientNodeSyncAction>
  {
  public:
    ~ClientNodeSyncAction() override;

    /// Does nothing.
    virtual void performOnHandler(ClientNodeSyncHandler& handler);
    /// Does nothing.
    virtual void performDocumentSync(DocumentConnectionInternal& replica);
    /// Appends this action to the end of the transaction's queue.
    virtual void addToTransaction(ClientTransaction& transaction);
    /// False.
    virtual bool affectsAttribute(DocumentConnectionInternal& replica, AttributeMonitorSimple* attribute);
    /// Throws std::logic_error "<class>::validate not implemented".
    virtual void validate(DocumentConnectionInternal& replica);
    /// Throws std::logic_error "<class>::performInTransaction not implemented".
    virtual void performInTransaction(DocumentConnectionInternal& replica);

    /// 1: applied to the handler's current document; 0: to the handler.
    int32_t performOnDocument = 1;
  };

  /// Installed by an application that embeds the client; a validator refuses
  /// a value by throwing.
  class ClientAttributeActionsValidator
  {
  public:
    virtual void validateAttributeSimpleIntroduce(Attrix::Node* node, const QByteArray& name,
                                                  const QByteArray& value);
    virtual void validateAttributeSimpleChange(Attrix::Node* node, const QByteArray& name, const QByteArray& value);
    virtual ~ClientAttributeActionsValidator();

    static std::shared_ptr<ClientAttributeActionsValidator> s_validator;
  };
} // namespace Tandel
