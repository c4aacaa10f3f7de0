// Tandel/client/replica/ClientActions.hpp - the handshake (stream 0) and document
// (stream 8) families of the actions the client makes of received messages
// (the node-sync family is in ClientNodeSyncAction.hpp), and the hook that
// vets the attribute values a server pushes into "client-state" documents.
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
  class ClientDocumentHandler;
  class ClientHandShakeHandler;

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

  /// Installed by an application that embeds the client; a validator refuses
  /// a value by throwing.
  class ClientAttributeActionsValidator
  {
  public:
    virtual void validateAttributeSimpleIntroduce(Attrix::Node* node, const QByteArray& name, const QByteArray& value);
    virtual void validateAttributeSimpleChange(Attrix::Node* node, const QByteArray& name, const QByteArray& value);
    virtual ~ClientAttributeActionsValidator();

    static std::shared_ptr<ClientAttributeActionsValidator> s_validator;
  };
} // namespace Tandel
