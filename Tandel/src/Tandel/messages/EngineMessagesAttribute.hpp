// Tandel/messages/EngineMessagesAttribute.hpp - the single-value attribute messages
// (numbers 100 to 105) of the node-sync stream: introducing an attribute with
// or without its value, changing the value, taking and releasing its lock.
//
// Each class is a plain value: default construction gives zero ids and empty
// names and values. Ids are the sender's ids (its read ids on the receiving
// side). Names are at most `MAX_NAME` bytes and values at most `MAX_VALUE`
// bytes: readers refuse longer ones (std::invalid_argument) before anything
// is allocated, and writers refuse them ("Too long text field"). A name must
// not hold a zero byte; a value is arbitrary bytes (the serialised value in
// the type registry's bundle encoding). The layouts are the same in every
// protocol version this build speaks.
#pragma once

#include <Tandel/messages/MessageObject.hpp>

#include <QtCore/QByteArray>

#include <cstdint>

namespace Tandel
{
  /// The limits of the attribute and vector message fields on the wire.
  struct AttributeMessageLimits
  {
    /// Attribute names, in bytes.
    static constexpr unsigned int MAX_NAME = 128;
    /// Serialised values (one value, one vector element, or all elements of a
    /// vector), in bytes.
    static constexpr unsigned int MAX_VALUE = 100'000'000;
    /// Elements of one vector.
    static constexpr uint32_t MAX_VECTOR_COUNT = 10'000'000;
  };

  /// 100: a new attribute of a node together with its value.
  class MessageAttributeSimpleIntroduce : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    uint32_t nodeId = 0;
    uint32_t typeId = 0;
    QByteArray name;
    QByteArray value;
  };

  /// 101: the sender's id of an attribute, without a value.
  class MessageAttributeIntroduceOnlyId : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    uint32_t nodeId = 0;
    uint32_t typeId = 0;
    QByteArray name;
  };

  /// 103: a new value of an introduced attribute.
  class MessageAttributeSimpleChange : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    QByteArray value;
  };

  /// 104: a lock request (client to server) or the current holder of a lock
  /// (server to client).
  class MessageAttributeLock : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    /// The client connection id holding the lock. The server ignores it when
    /// it receives the message and fills it in when it sends one.
    uint32_t lockHolder = 0;
  };

  /// 105: the release of a lock.
  class MessageAttributeUnlock : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
  };
} // namespace Tandel
