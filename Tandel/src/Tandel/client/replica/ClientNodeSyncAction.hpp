// Tandel/client/replica/ClientNodeSyncAction.hpp - the base of the actions made of
// what arrives on stream 2 (node sync): applied to the node-sync handler
// itself or to the replica the server selected on the stream.
#pragma once

#include <Tandel/base/Action.hpp>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class AttributeMonitorSimple;
  class ClientNodeSyncHandler;
  class ClientTransaction;
  class DocumentConnectionInternal;

  class ClientNodeSyncAction : public Action, public std::enable_shared_from_this<ClientNodeSyncAction>
  {
  public:
    ~ClientNodeSyncAction() override;

    /// Does nothing.
    virtual void performOnHandler(ClientNodeSyncHandler& handler);
    /// Does nothing.
    virtual void performDocumentSync(DocumentConnectionInternal& replica);
    /// Appends this action to the end of the running server transaction.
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
} // namespace Tandel
