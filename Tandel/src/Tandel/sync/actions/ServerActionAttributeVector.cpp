// The vector attribute actions (106, 108 to 111).
//
// They apply no permission test of their own, but a view-only connection
// changes nothing here except attributes of transient canvas nodes, as for
// every other change. Documents that check permissions per node keep no
// vector attributes: the dispatch drops these actions there outside a
// transaction, and the ones that can be validated refuse it inside one.
// Writing the bytes an attribute already holds is no change: nothing is
// sent and nothing stored.
#include <Tandel/sync/actions/ServerActionAttributeVectorChange.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorElementChange.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorElementErase.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorElementInsert.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorIntroduceFull.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>
#include <Tandel/sync/actions/ServerActionAttributeSupport.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  using namespace AttributeActions;

  namespace
  {
    const char* const PER_NODE_REFUSED = "Documents with per-node permission checking don't support vector attributes";

    std::shared_ptr<ServerAttributeVectorContainer> asVector(const std::shared_ptr<ServerAttribute>& attribute)
    {
      if (!attribute || !attribute->asVectorContainerAttribute())
        return nullptr;
      return std::static_pointer_cast<ServerAttributeVectorContainer>(attribute);
    }

    /// The view-only rule: such a connection may change attributes of
    /// transient canvas nodes only, which is what its permission test says.
    bool viewOnlyRefuses(ServerDocumentConnection& sender, const std::shared_ptr<ServerAttribute>& attribute,
                         const std::shared_ptr<ServerNode>& host)
    {
      return sender.isViewOnly() && !sender.isAllowed(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE, attribute, host);
    }

    bool sameValues(const ServerAttributeVectorContainer& vector, const QByteArray& values, uint32_t count)
    {
      return vector.valueHasBeenSet() && vector.size() == count && vector.byteCount() == values.size() &&
             vector.values() == values;
    }

    bool withinLimits(const QByteArray& values, uint32_t count)
    {
      return count <= ServerAttribute::maxVectorElements() &&
             uint64_t(values.size()) <= ServerAttribute::maxValueBytes();
    }

    /// The checks of a whole-vector write inside a transaction.
    void validateValues(const ServerAttributeVectorContainer& vector, const QByteArray& values, uint32_t count)
    {
      if (!withinLimits(values, count))
        throw std::invalid_argument("Vector is too large");
      if (!vector.split(values, count))
        throw std::invalid_argument("Vector values are not as many elements as their count");
    }

    void setValues(ServerDocumentConnection& sender, ServerAttributeVectorContainer& vector, const QByteArray& values,
                   uint32_t count)
    {
      if (sameValues(vector, values, count))
        return;
      vector.setValues(values, count, sender.connectionId());
    }

    /// The attribute of an element or whole-vector message outside a
    /// transaction; null (logged as an error under `prefix`) when it is
    /// missing, not a vector, or refused to a view-only connection.
    std::shared_ptr<ServerAttributeVectorContainer> vectorForSync(ServerDocumentConnection& sender, uint32_t readId,
                                                                  const char* prefix)
    {
      const std::shared_ptr<ServerAttribute> attribute = sender.attributeByReadId(readId);
      if (!attribute)
      {
        Torvik::Trace::error("%s::performDocumentSync # %u # No attribute %u", prefix, sender.connectionId(), readId);
        return nullptr;
      }
      auto vector = asVector(attribute);
      if (!vector)
      {
        Torvik::Trace::error("%s::performDocumentSync # %u # Not a vector attribute %u", prefix, sender.connectionId(),
                             readId);
        return nullptr;
      }
      if (viewOnlyRefuses(sender, attribute, nullptr))
      {
        Torvik::Trace::warning("%s::performDocumentSync # %u # View-only connection may not change %s", prefix,
                               sender.connectionId(), attribute->name().constData());
        return nullptr;
      }
      return vector;
    }

    /// The attribute of a whole-vector change inside a transaction: one that
    /// an introduce earlier in the same transaction named under the read id
    /// first (a new attribute joins its node only when that introduce is
    /// performed), else the sender's.
    std::shared_ptr<ServerAttributeVectorContainer>
    vectorForTransaction(ServerDocumentConnection& sender, const ServerTransactionState& state, uint32_t readId)
    {
      ServerTransactionState::IntroducedAttribute introduced = state.introducedAttribute(readId);
      const std::shared_ptr<ServerAttribute> attribute =
        introduced.attribute ? introduced.attribute : sender.attributeByReadId(readId);
      if (!attribute)
        throw std::logic_error("Attribute not found");
      auto vector = asVector(attribute);
      if (!vector)
        throw std::logic_error("Attribute is not a vector");
      if (perNodePermissionChecking(sender))
        throw std::logic_error(PER_NODE_REFUSED);
      if (viewOnlyRefuses(sender, attribute, introduced.node))
        throw PermissionDeniedError("Permission denied");
      return vector;
    }
  } // namespace

  // ---------------------------------------------------------------------
  // 110

  void ServerActionAttributeVectorChange::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const auto vector = vectorForSync(sender, m_message.attributeId, "ServerActionAttributeVectorSet");
    if (!vector)
      return;
    // The container refuses (logged) values beyond the limits or that do
    // not split into their count, and ignores a change under another lock.
    setValues(sender, *vector, m_message.values, m_message.count);
  }

  void ServerActionAttributeVectorChange::validate(ServerDocumentConnection& sender, ServerTransactionState& state)
  {
    const auto vector = vectorForTransaction(sender, state, m_message.attributeId);
    validateValues(*vector, m_message.values, m_message.count);
  }

  void ServerActionAttributeVectorChange::performInTransaction(ServerDocumentConnection& sender,
                                                               ServerTransactionState& state)
  {
    const auto vector = vectorForTransaction(sender, state, m_message.attributeId);
    validateValues(*vector, m_message.values, m_message.count);
    setValues(sender, *vector, m_message.values, m_message.count);
  }

  // ---------------------------------------------------------------------
  // 108, 109, 111

  void ServerActionAttributeVectorElementInsert::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const auto vector = vectorForSync(sender, m_message.attributeId, "ServerActionAttributeVectorElementInsert");
    if (vector)
      vector->elementInsert(m_message.index, m_message.value, sender.connectionId());
  }

  void ServerActionAttributeVectorElementChange::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const auto vector = vectorForSync(sender, m_message.attributeId, "ServerActionAttributeVectorElementSet");
    if (!vector || (m_message.index < vector->size() && vector->at(m_message.index) == m_message.value))
      return;
    vector->elementChange(m_message.index, m_message.value, sender.connectionId());
  }

  void ServerActionAttributeVectorElementErase::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const auto vector = vectorForSync(sender, m_message.attributeId, "ServerActionAttributeVectorElementErase");
    if (vector)
      vector->elementErase(m_message.index, sender.connectionId());
  }

  // ---------------------------------------------------------------------
  // 106

  void ServerActionAttributeVectorIntroduceFull::performDocumentSync(ServerDocumentConnection& sender)
  {
    const ServerDocumentActingScope acting(sender.document(), &sender);
    const MessageAttributeVectorIntroduceFull& m = m_message;
    const std::shared_ptr<ServerNode> node = sender.nodeByReadId(m.nodeId);
    if (!node)
    {
      Torvik::Trace::warning(
        "ServerActionAttributeVectorIntroduceFull::performDocumentSync # Missing node with read id %u", m.nodeId);
      return;
    }
    if (const std::shared_ptr<ServerAttribute> existing = node->childAttribute(m.name))
    {
      const auto vector = asVector(existing);
      if (!vector)
      {
        Torvik::Trace::error(
          "ServerActionAttributeVectorIntroduceFull::performDocumentSync # Missing node # Old attribute is not vector");
        return;
      }
      if (viewOnlyRefuses(sender, existing, node))
        return;
      sender.attributeIds().addItemByReadId(m.attributeId, existing->id(), existing);
      setValues(sender, *vector, m.values, m.count);
      return;
    }
    // A vector type has a non-zero top byte; anything else would be stored
    // as a vector under a single-value column.
    if ((m.typeId & ServerAttribute::VectorTypeMask) == 0)
    {
      Torvik::Trace::warning("ServerActionAttributeVectorIntroduceFull::performDocumentSync # %u # Type %u of %s is "
                             "not a vector type",
                             sender.connectionId(), m.typeId, m.name.constData());
      return;
    }
    auto vector = std::make_shared<ServerAttributeVectorContainer>(sender.document().get(), m.name, m.typeId);
    if (viewOnlyRefuses(sender, vector, node))
      return;
    // Not hosted yet, so this only checks and fills the values (refusals
    // are logged by the container).
    if (!vector->setValues(m.values, m.count, sender.connectionId()))
      return;
    sender.attributeIds().addItemByReadId(m.attributeId, vector->id(), vector);
    node->addChildAttribute(vector, true);
  }

  void ServerActionAttributeVectorIntroduceFull::validate(ServerDocumentConnection& sender,
                                                          ServerTransactionState& state)
  {
    const MessageAttributeVectorIntroduceFull& m = m_message;
    if (perNodePermissionChecking(sender))
      throw std::logic_error(PER_NODE_REFUSED);
    const std::shared_ptr<ServerNode> node = state.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error("Node not found");
    std::shared_ptr<ServerAttributeVectorContainer> vector;
    std::shared_ptr<ServerAttribute> existing = node->childAttribute(m.name);
    if (!existing)
      existing = state.introducedAttribute(*node, m.name);
    if (existing)
    {
      vector = asVector(existing);
      if (!vector)
        throw std::logic_error("Trying to reintroduce attribute with the different type");
    }
    else
    {
      if ((m.typeId & ServerAttribute::VectorTypeMask) == 0)
        throw std::logic_error("Attribute type is not a vector type");
      vector = std::make_shared<ServerAttributeVectorContainer>(sender.document().get(), m.name, m.typeId);
    }
    if (viewOnlyRefuses(sender, vector, node))
      throw PermissionDeniedError("Permission denied");
    validateValues(*vector, m.values, m.count);
    // Later changes of this transaction under the same read id find it.
    state.addIntroducedAttribute(m.attributeId, vector, node);
  }

  void ServerActionAttributeVectorIntroduceFull::performInTransaction(ServerDocumentConnection& sender,
                                                                      ServerTransactionState& state)
  {
    const MessageAttributeVectorIntroduceFull& m = m_message;
    const std::shared_ptr<ServerNode> node = sender.nodeByReadId(m.nodeId);
    if (!node)
      throw std::logic_error("Node not found");
    if (const std::shared_ptr<ServerAttribute> existing = node->childAttribute(m.name))
    {
      const auto vector = asVector(existing);
      if (!vector)
        throw std::logic_error("Trying to reintroduce attribute with the different type");
      sender.attributeIds().addItemByReadId(m.attributeId, existing->id(), existing);
      // The later changes of this transaction under the read id perform on
      // what this introduce has bound it to.
      state.addIntroducedAttribute(m.attributeId, existing, node);
      setValues(sender, *vector, m.values, m.count);
      return;
    }
    // The object that the validation made, which the later changes of this
    // transaction under the same read id were checked against.
    std::shared_ptr<ServerAttributeVectorContainer> vector =
      asVector(state.introducedAttribute(m.attributeId).attribute);
    if (!vector || vector->host() || vector->name() != m.name)
      vector = std::make_shared<ServerAttributeVectorContainer>(sender.document().get(), m.name, m.typeId);
    if (!vector->setValues(m.values, m.count, sender.connectionId()))
      throw std::invalid_argument("Vector values are not as many elements as their count");
    sender.attributeIds().addItemByReadId(m.attributeId, vector->id(), vector);
    state.addIntroducedAttribute(m.attributeId, vector, node);
    node->addChildAttribute(vector, true);
  }
} // namespace Tandel
