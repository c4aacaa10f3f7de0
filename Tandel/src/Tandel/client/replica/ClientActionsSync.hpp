// Tandel/client/replica/ClientActionsSync.hpp - the node-sync actions that change a
// client replica on the server's word: nodes introduced, moved and deleted,
// attributes introduced and changed, vectors edited element by element,
// attribute locks, and the transaction framing.
//
// Every id in these messages is the server's (a read id of the replica's
// object map). Applying a change never echoes it back: node changes run under
// the node monitor's echo guard, attribute values under the monitor's
// applying flag, vector edits under the link's receiving flag.
#pragma once

#include <Tandel/base/Action.hpp>
#include <Tandel/client/replica/ClientActions.hpp>
#include <Tandel/client/replica/ClientNodeSyncAction.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/EngineMessagesVector.hpp>

#include <cstdint>

namespace Tandel
{
  // Ties one message class to the ClientNodeSyncAction base through ActionT. An action below
  // therefore adds little more than its overrides, and behaviour common to all of them comes from
  // that base.
  template <typename Message>
  using ClientNodeSyncActionT = ActionT<Message, ClientNodeSyncAction>;

  // Has no constructor of its own, so its message keeps the type that default construction gives
  // it. The two root actions below use the same message class but have to pass their type
  // explicitly.
  class ClientActionNodeIntroduce : public ClientNodeSyncActionT<MessageNodeIntroduce>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  // Shares MessageNodeIntroduce with ClientActionNodeIntroduce, yet is a class of its own: the
  // factory picks the class by message type, and that is how a root reaches a different
  // performDocumentSync.
  class ClientActionNodeIntroduceRoot : public ClientNodeSyncActionT<MessageNodeIntroduce>
  {
  public:
    // The type passed here must stay equal to the one this class is registered under in
    // registerClientReplicaActions. If the two drift apart, the action created for one type would
    // carry a message marked with another.
    ClientActionNodeIntroduceRoot()
      : ClientNodeSyncActionT<MessageNodeIntroduce>(MessageNodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT))
    {
    }
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  // The third action built on MessageNodeIntroduce. As with the other root, the constructor's type
  // and the registered type form a pair and must change together.
  class ClientActionNodeIntruceDocumentTransientRoot : public ClientNodeSyncActionT<MessageNodeIntroduce>
  {
  public:
    ClientActionNodeIntruceDocumentTransientRoot()
      : ClientNodeSyncActionT<MessageNodeIntroduce>(
          MessageNodeIntroduce(MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT))
    {
    }
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionNodeHostChange : public ClientNodeSyncActionT<MessageNodeHostChange>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionNodeDelete : public ClientNodeSyncActionT<MessageNodeDelete>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  // Kept apart from ClientActionNodeDelete because its message is a different class,
  // MessageNodeDeleteByGuid. The two are registered and applied independently, so a change to how
  // nodes are deleted has to be considered in both.
  class ClientActionNodeDeleteByGuid : public ClientNodeSyncActionT<MessageNodeDeleteByGuid>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionNodeRepeatHostReply : public ClientNodeSyncActionT<MessageNodeRepeatHostReply>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  // Together with ClientActionAttributeSimpleChange, one of the two actions here that override
  // affectsAttribute, validate and performInTransaction as well as performDocumentSync. A change
  // to the transaction path of one should be checked against the other.
  class ClientActionAttributeSimpleIntroduce : public ClientNodeSyncActionT<MessageAttributeSimpleIntroduce>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
    // Takes the replica besides the attribute because the message names its target by the server's
    // id, which has a meaning only through that replica's object map.
    bool affectsAttribute(DocumentConnectionInternal& replica, AttributeMonitorSimple* attribute) override;
    void validate(DocumentConnectionInternal& replica) override;
    void performInTransaction(DocumentConnectionInternal& replica) override;

    // Starts false, so a new action counts as standing outside a transaction until this is set. It
    // belongs to the single action, not to the replica.
    bool inTransaction = false;
  };

  // Overrides performDocumentSync alone. Unlike ClientActionAttributeSimpleIntroduce it brings no
  // validation or transaction step of its own and relies on the base for both.
  class ClientActionAttributeIntroduceOnlyId : public ClientNodeSyncActionT<MessageAttributeIntroduceOnlyId>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionAttributeSimpleChange : public ClientNodeSyncActionT<MessageAttributeSimpleChange>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
    bool affectsAttribute(DocumentConnectionInternal& replica, AttributeMonitorSimple* attribute) override;
    void validate(DocumentConnectionInternal& replica) override;
    void performInTransaction(DocumentConnectionInternal& replica) override;

    // Declared separately from the member of the same name in
    // ClientActionAttributeSimpleIntroduce. The classes do not derive from each other, so setting
    // one kind of action leaves the other kind untouched.
    bool inTransaction = false;
  };

  class ClientActionAttributeLock : public ClientNodeSyncActionT<MessageAttributeLock>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionAttributeUnlock : public ClientNodeSyncActionT<MessageAttributeUnlock>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  // This and the four vector actions that follow override performDocumentSync alone, so inside a
  // transaction they depend on what the base does with them.
  class ClientActionAttributeVectorIntroduceFull : public ClientNodeSyncActionT<MessageAttributeVectorIntroduceFull>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionAttributeVectorElementInsert : public ClientNodeSyncActionT<MessageAttributeVectorElementInsert>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionAttributeVectorElementChange : public ClientNodeSyncActionT<MessageAttributeVectorElementChanged>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionAttributeVectorChange : public ClientNodeSyncActionT<MessageAttributeVectorChanged>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionAttributeVectorElementErase : public ClientNodeSyncActionT<MessageAttributeVectorElementErased>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  // Arrives while no transaction is being collected, so it is carried out through
  // performDocumentSync like an ordinary action, whereas its counterpart, the end, works through
  // addToTransaction.
  class ClientActionTransactionBegin : public ClientNodeSyncActionT<MessageTransactionBegin>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  class ClientActionTransactionEnd : public ClientNodeSyncActionT<MessageTransactionEnd>
  {
  public:
    /// Never called: an end always closes a running transaction.
    void performDocumentSync(DocumentConnectionInternal& replica) override;
    // The one override of addToTransaction among these actions. The end meets a transaction that
    // is already running and gets it by reference, so its work is done here.
    void addToTransaction(ClientTransaction& transaction) override;
  };

  // Leaves addToTransaction to the base, unlike ClientActionTransactionEnd, so it is treated as a
  // plain node-sync action.
  class ClientActionTransactionResponse : public ClientNodeSyncActionT<MessageTransactionResponse>
  {
  public:
    void performDocumentSync(DocumentConnectionInternal& replica) override;
  };

  /// Registers the actions above under their message types with a factory
  /// that offers `addFactory<T>(MessageType)`.
  template <typename Factory>
  void registerClientReplicaActions(Factory& factory)
  {
    // The word template is required because the type of factory depends on a template parameter;
    // without it the compiler would read the following < as a comparison. The three introduce
    // types map to three classes although they share one message class.
    factory.template addFactory<ClientActionNodeIntroduceRoot>(MESSAGE_NODE_INTRODUCE_ROOT);
    factory.template addFactory<ClientActionNodeIntruceDocumentTransientRoot>(
      MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT);
    factory.template addFactory<ClientActionNodeIntroduce>(MESSAGE_NODE_INTRODUCE);
    factory.template addFactory<ClientActionNodeHostChange>(MESSAGE_NODE_HOST_CHANGE);
    factory.template addFactory<ClientActionNodeDelete>(MESSAGE_NODE_DELETE);
    factory.template addFactory<ClientActionNodeDeleteByGuid>(MESSAGE_NODE_DELETE_BY_GUID);
    factory.template addFactory<ClientActionNodeRepeatHostReply>(MESSAGE_NODE_REPEAT_HOST_REPLY);
    factory.template addFactory<ClientActionAttributeSimpleIntroduce>(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE);
    factory.template addFactory<ClientActionAttributeIntroduceOnlyId>(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID);
    factory.template addFactory<ClientActionAttributeSimpleChange>(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    factory.template addFactory<ClientActionAttributeLock>(MESSAGE_ATTRIBUTE_LOCK);
    factory.template addFactory<ClientActionAttributeUnlock>(MESSAGE_ATTRIBUTE_UNLOCK);
    factory.template addFactory<ClientActionAttributeVectorIntroduceFull>(MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL);
    factory.template addFactory<ClientActionAttributeVectorElementInsert>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT);
    factory.template addFactory<ClientActionAttributeVectorElementChange>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED);
    // This constant ends in CHANGE, while the one for a single element ends in CHANGED. Swapping
    // the two would create the action of one message for the other.
    factory.template addFactory<ClientActionAttributeVectorChange>(MESSAGE_ATTRIBUTE_VECTOR_CHANGE);
    factory.template addFactory<ClientActionAttributeVectorElementErase>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED);
    factory.template addFactory<ClientActionTransactionBegin>(MESSAGE_TRANSACTION_BEGIN);
    factory.template addFactory<ClientActionTransactionEnd>(MESSAGE_TRANSACTION_END);
    // A new action class needs its own line in this function, otherwise the factory gets no entry
    // for its message type from here.
    factory.template addFactory<ClientActionTransactionResponse>(MESSAGE_TRANSACTION_RESPONSE);
  }
} // namespace Tandel
