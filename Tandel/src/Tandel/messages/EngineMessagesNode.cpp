#include <Tandel/messages/EngineMessagesNode.hpp>

#include <Tandel/messages/EngineMessagesPrivate.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <stdexcept>

namespace Tandel
{
  using namespace MessageFields;

  namespace
  {
    using NodeLimits = NodeMessageLimits;

    const char* const QUERY_TOO_MANY = "MessageNodeRepeatHostQuery::read # Too many elements";

    void writeText(MessageWriter& writer, const QByteArray& text, unsigned int maxLength)
    {
      // A zero byte would make the peer's reader refuse the whole bundle.
      if (text.contains('\0'))
        throw std::invalid_argument("Text field holds a zero byte");
      writer.write(text, maxLength);
    }

    bool isIntroduceType(MessageType type)
    {
      return type == MESSAGE_NODE_INTRODUCE_ROOT || type == MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE ||
             type == MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT || type == MESSAGE_NODE_INTRODUCE;
    }
  }

  MessageNodeIntroduce::MessageNodeIntroduce(MessageType type) : m_type(type)
  {
    if (!isIntroduceType(type))
      throw std::invalid_argument("MessageNodeIntroduce # Not a node introduce type");
  }

  void MessageNodeIntroduce::read(MessageReader& reader)
  {
    guid = readBytes(reader, NodeLimits::MAX_GUID);
    nodeId = reader.readValue<uint32_t>();
    parentId = reader.readValue<uint32_t>();
    typeName = readBytes(reader, NodeLimits::MAX_TYPE_NAME);
    name = readBytes(reader, NodeLimits::MAX_NAME);
  }

  void MessageNodeIntroduce::write(MessageWriter& writer) const
  {
    writer.writeMessageType(m_type);
    writeText(writer, guid, NodeLimits::MAX_GUID);
    writer.writeValue(nodeId);
    writer.writeValue(parentId);
    writeText(writer, typeName, NodeLimits::MAX_TYPE_NAME);
    writeText(writer, name, NodeLimits::MAX_NAME);
  }

  void MessageNodeHostChange::read(MessageReader& reader)
  {
    newParentId = reader.readValue<uint32_t>();
    nodeId = reader.readValue<uint32_t>();
  }

  void MessageNodeHostChange::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_NODE_HOST_CHANGE);
    writer.writeValue(newParentId);
    writer.writeValue(nodeId);
  }

  void MessageNodeDelete::read(MessageReader& reader) { id = reader.readValue<uint32_t>(); }

  void MessageNodeDelete::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_NODE_DELETE);
    writer.writeValue(id);
  }

  void MessageNodeDeleteByGuid::read(MessageReader& reader)
  {
    guid = readBytes(reader, NodeLimits::MAX_GUID);
    hidden = reader.readValue<uint32_t>();
  }

  void MessageNodeDeleteByGuid::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_NODE_DELETE_BY_GUID);
    writeText(writer, guid, NodeLimits::MAX_GUID);
    writer.writeValue(hidden);
  }

  void MessageNodeRepeatHostQuery::read(MessageReader& reader)
  {
    const uint32_t count = readCount(reader);
    if (count > NodeLimits::MAX_QUERY_GUIDS)
      throw std::invalid_argument(QUERY_TOO_MANY);
    // Grown as the guids are read: the count alone never sizes the list.
    QList<QByteArray> read;
    for (uint32_t i = 0; i < count; ++i)
      read.append(readBytes(reader, NodeLimits::MAX_GUID));
    guids = std::move(read);
  }

  void MessageNodeRepeatHostQuery::write(MessageWriter& writer) const
  {
    if (guids.size() > qsizetype(NodeLimits::MAX_QUERY_GUIDS))
      throw std::invalid_argument(QUERY_TOO_MANY);
    writer.writeMessageType(MESSAGE_NODE_REPEAT_HOST_QUERY);
    writeCount(writer, guids.size());
    for (const QByteArray& guid : guids)
      writeText(writer, guid, NodeLimits::MAX_GUID);
  }

  void MessageNodeRepeatHostReply::read(MessageReader& reader)
  {
    const uint32_t count = readCount(reader);
    QList<std::pair<QByteArray, QByteArray>> read;
    for (uint32_t i = 0; i < count; ++i)
    {
      QByteArray parent = readBytes(reader, NodeLimits::MAX_GUID);
      read.append({std::move(parent), readBytes(reader, NodeLimits::MAX_GUID)});
    }
    hosts = std::move(read);
  }

  void MessageNodeRepeatHostReply::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_NODE_REPEAT_HOST_REPLY);
    writeCount(writer, hosts.size());
    for (const auto& [parent, node] : hosts)
    {
      writeText(writer, parent, NodeLimits::MAX_GUID);
      writeText(writer, node, NodeLimits::MAX_GUID);
    }
  }
} // namespace Tandel
