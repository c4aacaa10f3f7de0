// Tandel/messages/EngineMessagesNode.hpp - the node messages (numbers 20 to 28) of the
// node-sync stream: introducing nodes, moving and deleting them, and asking
// where nodes hang.
//
// Each class is a plain value: default construction gives zero ids and empty
// texts. Ids are wire ids: the sender's read ids in what a client sends, the
// server's write ids in what the server sends. Texts are byte strings without
// zero bytes; readers refuse longer ones (std::invalid_argument) before
// anything is allocated, writers refuse them ("Too long text field"). The
// layouts are the same in every protocol version this build speaks.
#pragma once

#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstdint>
#include <utility>

namespace Tandel
{
  struct NodeMessageLimits
  {
    static constexpr unsigned int MAX_GUID = 100;
    static constexpr unsigned int MAX_TYPE_NAME = 100;
    static constexpr unsigned int MAX_NAME = 128;
    /// Guids of one repeat-host query.
    static constexpr uint32_t MAX_QUERY_GUIDS = 1000;
  };

  /// 20 (root), 21 (client transient node), 22 (document transient root) and
  /// 23 (node): one layout; the type is chosen when the message is made.
  class MessageNodeIntroduce : public MessageObject
  {
  public:
    /// `type` must be one of the four introduce numbers (std::invalid_argument
    /// otherwise).
    explicit MessageNodeIntroduce(MessageType type = MESSAGE_NODE_INTRODUCE);

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    [[nodiscard]] MessageType type() const { return m_type; }

    QByteArray guid;
    uint32_t nodeId = 0;
    /// 0: no parent.
    uint32_t parentId = 0;
    QByteArray typeName;
    /// The key under which the parent lists the node.
    QByteArray name;

  private:
    MessageType m_type;
  };

  /// 24: a node moves under another parent.
  class MessageNodeHostChange : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// 0: no parent.
    uint32_t newParentId = 0;
    uint32_t nodeId = 0;
  };

  /// 25, server to client: the node of the receiver's id is gone.
  class MessageNodeDelete : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// The receiver's id of the node.
    uint32_t id = 0;
  };

  /// 26: a node deleted (client to server), or gone from the client's view.
  class MessageNodeDeleteByGuid : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    QByteArray guid;
    /// 1 when the node only leaves the client's view, 0 for a deletion; the
    /// server does not use it in what it receives.
    uint32_t hidden = 0;
  };

  /// 27, client to server: where do these nodes hang?
  class MessageNodeRepeatHostQuery : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most `MAX_QUERY_GUIDS`: readers refuse more with
    /// "MessageNodeRepeatHostQuery::read # Too many elements" and writers too.
    QList<QByteArray> guids;
  };

  /// 28, server to client: the answer to a repeat-host query.
  class MessageNodeRepeatHostReply : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// Pairs of (parent guid, empty for a node without a parent; node guid).
    QList<std::pair<QByteArray, QByteArray>> hosts;
  };
} // namespace Tandel
