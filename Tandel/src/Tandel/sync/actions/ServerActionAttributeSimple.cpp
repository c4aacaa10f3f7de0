// The single-value attribute actions (100, 101, 103, 104, 105).
//
// Outside a transaction (and one by one at a plain transaction end) an
// expected failure is a log line and the message is dropped. Inside a
// validated transaction every refusal throws, and the transaction end turns
// the exception into the response's code. A change is checked in a fixed
// order: the attribute exists and is simple, it is no asset reference, its
// value fits the limit, no other connection holds its lock, the client-state
// rules, the server-index handlers, then the user's permission.
#include <Tandel/sync/actions/ServerActionAttributeIntroduceOnlyId.hpp>
#include <Tandel/sync/actions/ServerActionAttributeLock.hpp>
#include <Tandel/sync/actions/ServerActionAttributeSimpleChange.hpp>
#include <Tandel/sync/actions/ServerActionAttributeSimpleIntroduce.hpp>
#include <Tandel/sync/actions/ServerActionAttributeUnlock.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>
#include <Tandel/sync/actions/ServerActionAttributeChangeRules.hpp>
#include <Tandel/sync/actions/ServerActionAttributeSupport.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  using namespace AttributeActions;

  namespace
  {
    const char* const ASSETS_REFUSED = "Assets can't be modified using this API";
    const char* const VALUE_TOO_LARGE = "Value is too large";
    const char* const VECTOR_TYPE_REFUSED = "Vector attributes can't be introduced as simple attributes";

    constexpr uint32_t FirstVectorType = Wendrel::WireTypeId::Vector;

    bool tooLarge(const QByteArray& value) { return uint64_t(value.size()) > ServerAttribute::maxValueBytes(); }

    std::shared_ptr<ServerAttributeSimple> asSimple(const std::shared_ptr<ServerAttribute>& attribute)
    {
      if (!attribute || !attribute->asSimpleAttribute())
        return nullptr;
      return std::static_pointer_cast<ServerAttributeSimple>(attribute);
    }

    void bindReadId(ServerDocumentConnection& sender, uint32_t readId,
                    const std::shared_ptr<ServerAttribute>& attribute)
    {
      sender.attributeIds().addItemByReadId(readId, attribute->id(), attribute);
    }

    /// The attribute under the read id as this transaction knows it: one
    /// that an earlier forwarded introduce of it registered, else one that
    /// an introduce of it named in the validation, else the sender's.
    std::shared_ptr<ServerAttribute> forwardedAttribute(ServerDocumentConnection& sender, ServerTransactionState& state,
                                                        uint32_t readId)
    {
      std::shared_ptr<ServerAttribute> attribute = state.attributeIds.itemByReadId(readId);
      if (!attribute)
        attribute = state.introducedAttribute(readId).attribute;
      if (!attribute)
        attribute = sender.attributeByReadId(readId);
      if (!attribute)
        throw std::logic_error("Attribute was not found neither in the source connection nor in the transaction state");
      return attribute;
    }

    struct ChangeTarget
    {
      std::shared_ptr<ServerAttribute> attribute;
      /// Set when an introduce of this transaction named the attribute: a
      /// new one has no host until the introduce is performed.
      std::shared_ptr<ServerNode> node;
    };

    /// The attribute that a change inside a transaction names: one that an
    /// introduce earlier in the same transaction named under the read id
    /// first (the client writes a new attribute by an introduce, then by
    /// changes under the id it gave), else the sender's. Null when neither
    /// knows the id.
    ChangeTarget changeTarget(ServerDocumentConnection& sender, const ServerTransactionState& state, uint32_t readId)
    {
      ServerTransactionState::IntroducedAttribute introduced = state.introducedAttribute(readId);
      if (introduced.attribute)
        return {std::move(introduced.attribute), std::move(introduced.node)};
      return {sender.attributeByReadId(readId), nullptr};
    }

    /// The checks of an introduced value that do not depend on the node.
    void validateIntroducedType(uint32_t type)
    {
      if (type == 0)
        throw std::logic_error("Empty type");
      if (type == ServerAttribute::AssetType)
        throw std::logic_error(ASSETS_REFUSED);
      if (type >= FirstVectorType)
        throw std::logic_error(VECTOR_TYPE_REFUSED);
    }

    struct ForwardTarget
    {
      std::shared_ptr<ServerNode> node;
      uint32_t writeId;
    };

    /// The node of a forwarded introduce and its write id on the validating
    /// connection.
    ForwardTarget forwardedNode(ServerDocumentConnection& sender, ServerDocumentConnection& validating,
                                ServerTransactionState& state, uint32_t nodeReadId)
    {
      std::shared_ptr<ServerNode> node = sender.nodeByReadId(nodeReadId);
      if (!node)
        node = state.nodeIds.itemByReadId(nodeReadId);
      if (!node)
        throw std::logic_error(
          "Attribute node was not found neither in the source connection nor in the transaction state");
      const auto holder = validating.nodeIds().holderById(node->id());
      if (!holder)
        throw std::logic_error("Node was not found in the target connection");
      if (holder->writeId == 0)
        throw std::logic_error("Node was not introduced to the target connection");
      return {node, holder->writeId};
    }
  } // namespace

  // ---------------------------------------------------------------------
  // 103

  ServerActionAttributeSimpleChange::ServerActionAttributeSimpleChange() = default;
  ServerActionAttributeSimpleChange::~ServerActionAttributeSimpleChange() = default;

  void ServerActionAttributeSimpleChange::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const std::shared_ptr<ServerAttribute> attribute = sender.attributeByReadId(m_message.attributeId);
    if (!attribute)
    {
      Torvik::Trace::warning("ServerActionAttributeSimpleChange::performDocumentSync # No attribute, with read id %u",
                             m_message.attributeId);
      return;
    }
    const auto simple = asSimple(attribute);
    if (!simple)
    {
      Torvik::Trace::warning(
        "ServerActionAttributeSimpleChange::performDocumentSync # Attribute is not simple, with read id %u",
        m_message.attributeId);
      return;
    }
    if (attribute->type() == ServerAttribute::AssetType)
    {
      Torvik::Trace::warning("ServerActionAttributeSimpleChange::performDocumentSync # %s", ASSETS_REFUSED);
      return;
    }
    if (tooLarge(m_message.value))
    {
      Torvik::Trace::warning("ServerActionAttributeSimpleChange::performDocumentSync # %u # Value of %lld bytes for "
                             "%s exceeds the limit of %u bytes",
                             sender.connectionId(), static_cast<long long>(m_message.value.size()),
                             attribute->name().constData(), ServerAttribute::maxValueBytes());
      return;
    }
    if (sender.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute, nullptr))
    {
      // A lock held by another connection makes the setter refuse quietly.
      simple->setSerializedValue(m_message.value, sender.connectionId());
      return;
    }
    // Refused: the client gets the value the server keeps.
    sender.attributeSimpleChanged(simple);
  }

  void ServerActionAttributeSimpleChange::validate(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    const ChangeTarget target = changeTarget(sender, state, m_message.attributeId);
    const std::shared_ptr<ServerAttribute>& attribute = target.attribute;
    if (!attribute)
      throw std::logic_error("Attribute not found");
    if (!attribute->asSimpleAttribute())
      throw std::logic_error("Simple attribute not found");
    if (attribute->type() == ServerAttribute::AssetType)
      throw std::logic_error(ASSETS_REFUSED);
    if (tooLarge(m_message.value))
      throw std::invalid_argument(VALUE_TOO_LARGE);
    const uint32_t holder = attribute->lockHolder();
    if (holder != 0 && holder != sender.connectionId())
      throw std::invalid_argument("Attribute is locked");
    const std::shared_ptr<ServerNode> node = target.node ? target.node : hostOf(*attribute);

    const AttributeChange change{sender,     state, node, attribute->name(), m_message.value, m_message.attributeId,
                                 m_validated};
    m_validated = true;
    checkClientStateRules(documentTypeOf(sender), change);
    if (!m_handler)
      m_handler = askChangeHandlers(change);
    // A handler has done the permission checks of its attribute.
    if (!m_handler && !sender.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute, node))
      throw PermissionDeniedError("Permission denied");
  }

  void ServerActionAttributeSimpleChange::performInTransaction(ServerDocumentConnection& sender,
                                                               ServerTransactionState& state)
  {
    const ChangeTarget target = changeTarget(sender, state, m_message.attributeId);
    if (target.attribute && m_handler)
    {
      m_handler->apply(sender, target.node ? target.node : hostOf(*target.attribute));
      return;
    }
    // Checked again against the document as the earlier actions of this
    // transaction have left it: an introduce of the same attribute has been
    // performed by now and has added the object found here.
    validate(sender, state);
    asSimple(target.attribute)->setSerializedValue(m_message.value, sender.connectionId());
  }

  void ServerActionAttributeSimpleChange::validateForward(ServerDocumentConnection& sender,
                                                          ServerDocumentConnection& validating,
                                                          ServerTransactionState& state)
  {
    const auto attribute = forwardedAttribute(sender, state, m_message.attributeId);
    const std::shared_ptr<ServerNode> introducedOn = state.introducedAttribute(m_message.attributeId).node;
    if (!validating.isAttributeSupportedByClient(introducedOn ? introducedOn : hostOf(*attribute), attribute))
      throw std::logic_error("Attribute is not supported by validating connection");
  }

  void ServerActionAttributeSimpleChange::forward(ServerDocumentConnection& sender,
                                                  ServerDocumentConnection& validating, ServerTransactionState& state)
  {
    const auto attribute = forwardedAttribute(sender, state, m_message.attributeId);
    if (!attribute->asSimpleAttribute())
      throw std::logic_error("Attribute is not simple");
    uint32_t writeId = validating.attributeWriteId(*attribute);
    // An attribute that this transaction has introduced to the validating
    // client has its write id there only once the client accepts.
    if (writeId == 0)
      writeId = state.attributeIds.writeIdOf(attribute->id());
    if (writeId == 0)
      throw std::logic_error("Attribute was not introduced to the target connection");
    MessageAttributeSimpleChange out;
    out.attributeId = writeId;
    out.value = m_message.value;
    validating.sendMessage(out);
  }

  // ---------------------------------------------------------------------
  // 100

  ServerActionAttributeSimpleIntroduce::ServerActionAttributeSimpleIntroduce() = default;
  ServerActionAttributeSimpleIntroduce::~ServerActionAttributeSimpleIntroduce() = default;

  void ServerActionAttributeSimpleIntroduce::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageAttributeSimpleIntroduce& m = m_message;
    if (m.typeId == 0)
      throw std::logic_error("ServerActionAttributeSimpleIntroduce::performDocumentSync # Attribute lacks type");
    if (m.typeId == ServerAttribute::AssetType)
    {
      Torvik::Trace::warning("ServerActionAttributeSimpleIntroduce::performDocumentSync # %s", ASSETS_REFUSED);
      return;
    }
    if (m.typeId >= FirstVectorType)
    {
      Torvik::Trace::warning("ServerActionAttributeSimpleIntroduce::performDocumentSync # %s: %s / %u",
                             VECTOR_TYPE_REFUSED, m.name.constData(), m.typeId);
      return;
    }
    if (tooLarge(m.value))
    {
      Torvik::Trace::warning("ServerActionAttributeSimpleIntroduce::performDocumentSync # %u # Value of %lld bytes "
                             "for %s exceeds the limit of %u bytes",
                             sender.connectionId(), static_cast<long long>(m.value.size()), m.name.constData(),
                             ServerAttribute::maxValueBytes());
      return;
    }
    const std::shared_ptr<ServerNode> node = sender.nodeByReadId(m.nodeId);
    if (!node)
    {
      Torvik::Trace::warning("ServerActionAttributeSimpleIntroduce::performDocumentSync # Missing node with read id %u",
                             m.nodeId);
      return;
    }
    if (!node->isTransientNode())
    {
      const ServerAttributeTypeDefinition* definition = node->attributeTypeDefinition(m.name, m.typeId);
      if (!definition)
        Torvik::Trace::warning(
          "ServerActionAttributeSimpleIntroduce::performDocumentSync # Data missing from the data model: %s -> %s / %u",
          node->typeName().constData(), m.name.constData(), m.typeId);
      else if (definition->readOnly)
      {
        Torvik::Trace::warning(
          "ServerActionAttributeSimpleIntroduce::performDocumentSync # Tried to write read-only attribute '%s'",
          m.name.constData());
        return;
      }
    }

    if (const std::shared_ptr<ServerAttribute> existing = node->childAttribute(m.name))
    {
      const auto simple = asSimple(existing);
      if (!simple)
      {
        Torvik::Trace::error(
          "ServerActionAttributeSimpleIntroduce::performDocumentSync # Missing node # Old attribute is not simple");
        return;
      }
      if (!sender.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, existing, node))
      {
        sender.attributeSimpleChanged(simple);
        return;
      }
      bindReadId(sender, m.attributeId, existing);
      simple->setSerializedValue(m.value, sender.connectionId());
      return;
    }

    auto attribute = std::make_shared<ServerAttributeSimple>(sender.document().get(), m.name, m.value, m.typeId);
    if (!sender.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, attribute, node))
      return;
    bindReadId(sender, m.attributeId, attribute);
    node->addChildAttribute(attribute, true);
  }

  void ServerActionAttributeSimpleIntroduce::validate(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    const MessageAttributeSimpleIntroduce& m = m_message;
    validateIntroducedType(m.typeId);
    if (tooLarge(m.value))
      throw std::invalid_argument(VALUE_TOO_LARGE);
    // A node introduced earlier in this transaction is found; one deleted
    // earlier in it is not.
    const std::shared_ptr<ServerNode> node = state.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error("Node not found");
    if (!node->isTransientNode())
    {
      const ServerAttributeTypeDefinition* definition = node->attributeTypeDefinition(m.name, m.typeId);
      if (definition && definition->readOnly)
        throw std::invalid_argument("Tried to write to read-only attribute");
    }

    const AttributeChange change{sender, state, node, m.name, m.value, m.attributeId, m_validated};
    m_validated = true;
    checkClientStateRules(documentTypeOf(sender), change);
    // Asked every time: the handler given now replaces an earlier one.
    m_handler = askChangeHandlers(change);
    if (m_handler)
      return;

    std::shared_ptr<ServerAttribute> existing = node->childAttribute(m.name);
    if (!existing)
      existing = state.introducedAttribute(*node, m.name);
    if (existing)
    {
      if (!existing->asSimpleAttribute())
        throw std::logic_error("Simple attribute not found");
      // As for a change: the setter would drop the value of an attribute
      // another connection holds locked, and the commit would report it
      // applied.
      const uint32_t holder = existing->lockHolder();
      if (holder != 0 && holder != sender.connectionId())
        throw std::invalid_argument("Attribute is locked");
      if (!sender.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, existing, node))
        throw PermissionDeniedError("Permission denied");
      state.addIntroducedAttribute(m.attributeId, existing, node);
      return;
    }
    auto attribute = std::make_shared<ServerAttributeSimple>(sender.document().get(), m.name, m.value, m.typeId);
    if (!sender.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE, attribute, node))
      throw PermissionDeniedError("Permission denied");
    // A node introduced in this same transaction is not attached yet; the
    // attribute goes with it so that later actions of the transaction see it.
    if (!node->isAttached())
      node->addChildAttribute(attribute, false);
    // Later changes of this transaction under the same read id find it.
    state.addIntroducedAttribute(m.attributeId, attribute, node);
  }

  void ServerActionAttributeSimpleIntroduce::performInTransaction(ServerDocumentConnection& sender,
                                                                  ServerTransactionState& state)
  {
    const MessageAttributeSimpleIntroduce& m = m_message;
    const std::shared_ptr<ServerNode> node = sender.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error("Node not found");
    if (m_handler)
    {
      m_handler->apply(sender, node);
      return;
    }
    if (const std::shared_ptr<ServerAttribute> existing = node->childAttribute(m.name))
    {
      const auto simple = asSimple(existing);
      if (!simple)
        throw std::logic_error("Simple attribute not found");
      bindReadId(sender, m.attributeId, existing);
      // The later changes of this transaction under the read id perform on
      // what this introduce has bound it to.
      state.addIntroducedAttribute(m.attributeId, existing, node);
      simple->setSerializedValue(m.value, sender.connectionId());
      return;
    }
    // The object that the validation made, which the later changes of this
    // transaction under the same read id were checked against.
    std::shared_ptr<ServerAttribute> attribute = state.introducedAttribute(m.attributeId).attribute;
    if (!attribute || attribute->host() || attribute->name() != m.name || !attribute->asSimpleAttribute())
      attribute = std::make_shared<ServerAttributeSimple>(sender.document().get(), m.name, m.value, m.typeId);
    bindReadId(sender, m.attributeId, attribute);
    state.addIntroducedAttribute(m.attributeId, attribute, node);
    node->addChildAttribute(attribute, true);
  }

  void ServerActionAttributeSimpleIntroduce::validateForward(ServerDocumentConnection& sender,
                                                             ServerDocumentConnection& validating,
                                                             ServerTransactionState& state)
  {
    const ForwardTarget target = forwardedNode(sender, validating, state, m_message.nodeId);
    std::shared_ptr<ServerAttribute> attribute = target.node->childAttribute(m_message.name);
    if (!attribute)
      attribute = std::make_shared<ServerAttributeSimple>(sender.document().get(), m_message.name, QByteArray(),
                                                          m_message.typeId);
    if (!validating.isAttributeSupportedByClient(target.node, attribute))
      throw std::logic_error("Attribute is not supported by validating connection");
  }

  void ServerActionAttributeSimpleIntroduce::forward(ServerDocumentConnection& sender,
                                                     ServerDocumentConnection& validating,
                                                     ServerTransactionState& state)
  {
    const MessageAttributeSimpleIntroduce& m = m_message;
    const ForwardTarget target = forwardedNode(sender, validating, state, m.nodeId);
    std::shared_ptr<ServerAttribute> attribute = target.node->childAttribute(m.name);
    uint32_t writeId = 0;
    if (attribute)
      writeId = validating.attributeWriteId(*attribute);
    else
    {
      attribute = std::make_shared<ServerAttributeSimple>(sender.document().get(), m.name, QByteArray(), m.typeId);
      target.node->addChildAttribute(attribute, false);
    }
    // The ids reach the connections' tables only when the validating client
    // accepts the transaction.
    state.addAttributeByReadId(m.attributeId, attribute->id(), attribute);
    if (writeId != 0)
    {
      MessageAttributeSimpleChange out;
      out.attributeId = writeId;
      out.value = m.value;
      validating.sendMessage(out);
      return;
    }
    writeId = validating.takeNextWriteId();
    state.addAttributeByWriteId(writeId, attribute->id(), attribute);
    MessageAttributeSimpleIntroduce out;
    out.attributeId = writeId;
    out.nodeId = target.writeId;
    out.typeId = m.typeId;
    out.name = m.name;
    out.value = m.value;
    validating.sendMessage(out);
  }

  // ---------------------------------------------------------------------
  // 101

  void ServerActionAttributeIntroduceOnlyId::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageAttributeIntroduceOnlyId& m = m_message;
    const std::shared_ptr<ServerNode> node = sender.nodeByReadId(m.nodeId);
    if (!node)
    {
      Torvik::Trace::warning("ServerActionAttributeIntroduceOnlyId::performDocumentSync # Missing node with read id %u",
                             m.nodeId);
      return;
    }
    if (!node->isTransientNode() && !node->attributeTypeDefinition(m.name, m.typeId))
      Torvik::Trace::warning(
        "ServerActionAttributeIntroduceOnlyId::performDocumentSync # Data missing from the data model: %s -> %s / %u",
        node->typeName().constData(), m.name.constData(), m.typeId);

    std::shared_ptr<ServerAttribute> attribute = node->childAttribute(m.name);
    if (!attribute)
    {
      ServerDocument* document = sender.document().get();
      if (m.typeId < FirstVectorType)
        attribute = std::make_shared<ServerAttributeSimple>(document, m.name, m.typeId);
      else
        attribute = std::make_shared<ServerAttributeVectorContainer>(document, m.name, m.typeId);
    }
    if (!sender.isAllowed(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID, attribute, node))
      return;
    bindReadId(sender, m.attributeId, attribute);
    // An existing attribute is put back in its place.
    node->addChildAttribute(attribute, false);
  }

  // ---------------------------------------------------------------------
  // 104, 105

  void ServerActionAttributeLock::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const std::shared_ptr<ServerAttribute> attribute = sender.attributeByReadId(m_message.attributeId);
    if (!attribute)
    {
      Torvik::Trace::warning("ServerActionAttributeLock::performDocumentSync # No attribute, with read id %u",
                             m_message.attributeId);
      return;
    }
    if (!sender.isAllowed(MESSAGE_ATTRIBUTE_LOCK, attribute, nullptr))
      return;
    if (attribute->lockToClient(sender.connectionId()))
      sender.addLockedAttribute(attribute);
    else
      // Another connection holds it: the client learns who.
      sender.attributeLocked(attribute);
  }

  void ServerActionAttributeUnlock::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const std::shared_ptr<ServerAttribute> attribute = sender.attributeByReadId(m_message.attributeId);
    if (!attribute)
    {
      Torvik::Trace::warning("ServerActionAttributeUnlock::performDocumentSync # No attribute, with read id %u",
                             m_message.attributeId);
      return;
    }
    if (sender.isAllowed(MESSAGE_ATTRIBUTE_UNLOCK, attribute, nullptr) &&
        attribute->unlockFromClient(sender.connectionId()))
      sender.removeLockedAttribute(attribute);
  }
} // namespace Tandel
