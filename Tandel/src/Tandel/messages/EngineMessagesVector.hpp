// Tandel/messages/EngineMessagesVector.hpp - the vector attribute messages (numbers 106
// and 108 to 111) of the node-sync stream: introducing an array-valued
// attribute with all its elements, replacing all elements, and inserting,
// changing or erasing one element.
//
// The elements travel as one byte string of serialised elements back to back
// (at most `AttributeMessageLimits::MAX_VALUE` bytes) with their count (at
// most `AttributeMessageLimits::MAX_VECTOR_COUNT`). Readers refuse a larger
// count or a longer byte string (std::invalid_argument) before anything is
// allocated; writers refuse them too, so that a peer never receives what it
// would refuse. The layouts are the same in every protocol version this build
// speaks.
#pragma once

#include <Tandel/messages/EngineMessagesAttribute.hpp>

namespace Tandel
{
  /// 106: a new vector attribute of a node with all its elements. The node id
  /// comes first on the wire, the other way round from 100 and 101.
  class MessageAttributeVectorIntroduceFull : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t nodeId = 0;
    uint32_t attributeId = 0;
    uint32_t typeId = 0;
    QByteArray name;
    uint32_t count = 0;
    QByteArray values;
  };

  /// 108: one element inserted in front of `index` (at the count: appended).
  class MessageAttributeVectorElementInsert : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    uint32_t index = 0;
    QByteArray value;
  };

  /// 109: element `index` replaced.
  class MessageAttributeVectorElementChanged : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    uint32_t index = 0;
    QByteArray value;
  };

  /// 110: all elements replaced.
  class MessageAttributeVectorChanged : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    uint32_t count = 0;
    QByteArray values;
  };

  /// 111: element `index` removed.
  class MessageAttributeVectorElementErased : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t attributeId = 0;
    uint32_t index = 0;
  };
} // namespace Tandel
