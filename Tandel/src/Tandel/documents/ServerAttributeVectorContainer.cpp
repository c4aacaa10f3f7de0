// Tandel/documents/ServerAttributeVectorContainer.cpp - array attributes of server nodes.
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>

#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <Torvik/log/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QVariant>

#include <cstring>
#include <limits>

namespace Tandel
{
  namespace
  {
    // The padded element size the registry gives the element type: 0 for a
    // type that carries its own length, -1 for a type it does not know.
    int elementSizeFor(ServerDocument* document, uint32_t elementType)
    {
      // The constructors keep this result in `m_elementSize`, and every later byte check branches
      // on it. No document and a document whose registry lacks the type both end as -1.
      if (!document)
        return -1;
      const auto& sizes = document->typeRegistry().valueSizes;
      const auto it = sizes.find(elementType);
      if (it == sizes.end())
        return -1;
      // Rounds the size up to whole 4-byte words, as elements lie padded when packed back to back:
      // a registered size of 6 becomes 8, while 0 stays 0 and so keeps its meaning of a type with
      // its own length.
      return int(Wendrel::BundleCore::align4(it->second));
    }
  } // namespace

  // The size is looked up once, here. A later `setDocument` does not measure again, so a container
  // built without a document goes on treating its elements as parts of equal size.
  ServerAttributeVectorContainer::ServerAttributeVectorContainer(ServerDocument* document, const QByteArray& name,
                                                                 uint32_t type)
    : ServerAttribute(document, name, type),
      m_elementSize(elementSizeFor(document, Wendrel::WireTypeId::elementType(type)))
  {
  }

  // Delegates first because `split` needs `m_elementSize` in place before it can cut the bytes.
  ServerAttributeVectorContainer::ServerAttributeVectorContainer(ServerDocument* document, const QByteArray& name,
                                                                 const QByteArray& values, uint32_t count,
                                                                 uint32_t type)
    : ServerAttributeVectorContainer(document, name, type)
  {
    // Set before the bytes are tested, so a container left empty by bad bytes still counts as one
    // that was given a value.
    markValueSet();
    if (auto elements = split(values, count))
      m_elements = std::move(*elements);
    else
      Torvik::Trace::error("ServerAttributeVectorContainer # %s: %d bytes are not %u elements of type %u",
                           name.constData(), int(values.size()), count, elementType());
  }

  ServerAttributeVectorContainer::~ServerAttributeVectorContainer() = default;

  ServerAttributeVectorContainer* ServerAttributeVectorContainer::asVectorContainerAttribute() { return this; }

  // Serves only sizes of 0 and above; callers handle -1 themselves, since here it would be taken
  // for a type with its own length. Example for such a type: a length word of 5 is padded to 8, so
  // the element takes 4 + 8 = 12 bytes; with 12 bytes left the result is 12, with 11 it is 0.
  int ServerAttributeVectorContainer::elementLength(const QByteArray& bytes, int offset) const
  {
    const int left = int(bytes.size()) - offset;
    if (m_elementSize > 0)
      return left >= m_elementSize ? m_elementSize : 0;
    // A value with its own length word: the count, then the padded bytes.
    if (left < 4)
      return 0;
    uint32_t length = 0;
    // Copied rather than read through a cast pointer, because nothing guarantees that the address
    // is aligned for a 32-bit read.
    std::memcpy(&length, bytes.constData() + offset, 4);
    const uint64_t total = 4 + Wendrel::BundleCore::align4(length);
    return total <= uint64_t(left) ? int(total) : 0;
  }

  // Changes nothing in the container, so callers can test incoming bytes in full before they
  // replace anything. No value means refused; an empty list is a valid array without elements.
  std::optional<QList<QByteArray>> ServerAttributeVectorContainer::split(const QByteArray& values, uint32_t count) const
  {
    QList<QByteArray> elements;
    if (count > maxVectorElements() || uint64_t(values.size()) > maxValueBytes())
      return std::nullopt;
    // Must come before the division by `count` below. Zero elements are accepted only together
    // with zero bytes.
    if (count == 0)
    {
      if (!values.isEmpty())
        return std::nullopt;
      return elements;
    }
    // Every element takes at least 4 bytes, so a count beyond that is a lie
    // and is refused before anything is reserved for it.
    if (uint64_t(count) * 4 > uint64_t(values.size()))
      return std::nullopt;
    // Example: 24 bytes as 3 elements become three parts of 8; as 5 elements they are refused,
    // since 24 % 5 leaves 4.
    if (m_elementSize < 0)
    {
      // Elements of a type the registry does not size: equal parts.
      if (values.size() % int(count) != 0)
        return std::nullopt;
      const int size = int(values.size()) / int(count);
      for (uint32_t i = 0; i < count; ++i)
        elements << values.mid(int(i) * size, size);
      return elements;
    }
    // Each element's length gives the start of the next. Two texts with length words 5 and 3 take
    // 12 and 8 bytes, so they start at 0 and 12 and need exactly 20 bytes.
    int offset = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
      const int length = elementLength(values, offset);
      if (length == 0)
        return std::nullopt;
      elements << values.mid(offset, length);
      offset += length;
    }
    // Bytes left over mean that the count was too low for them; accepting them would let the count
    // and the values disagree.
    if (offset != values.size())
      return std::nullopt;
    return elements;
  }

  // With an unknown element size the first element decides: an empty container takes any bytes
  // that are not empty, and later ones must match the length of the front element.
  bool ServerAttributeVectorContainer::isOneElement(const QByteArray& bytes) const
  {
    if (bytes.isEmpty())
      return false;
    if (m_elementSize < 0)
      return m_elements.isEmpty() || bytes.size() == m_elements.front().size();
    // Equality covers both failures: a cut-off element gives 0, which non-empty bytes never equal,
    // and trailing bytes make the size larger than the length.
    return elementLength(bytes, 0) == bytes.size();
  }

  // Adds up the whole list on each call; `elementChange` and `elementInsert` pay this to test the
  // byte limit.
  qsizetype ServerAttributeVectorContainer::byteCount() const
  {
    qsizetype total = 0;
    for (const QByteArray& element : m_elements)
      total += element.size();
    return total;
  }

  QByteArray ServerAttributeVectorContainer::values() const
  {
    QByteArray all;
    for (const QByteArray& element : m_elements)
      all += element;
    return all;
  }

  // The index is compared in 64 bits before it is narrowed to int, so a huge index cannot wrap
  // round to a valid one.
  QByteArray ServerAttributeVectorContainer::at(uint64_t index) const
  {
    return index < uint64_t(m_elements.size()) ? m_elements[int(index)] : QByteArray();
  }

  QVariant ServerAttributeVectorContainer::elementAsVariant(uint64_t index) const
  {
    ServerDocument* doc = document();
    if (!doc || index >= uint64_t(m_elements.size()))
      return QVariant();
    const Wendrel::VariantDeserializer reader = doc->typeRegistry().createVariantDeserializer(elementType());
    if (!reader)
      return QVariant();
    // The local shares the element's bytes and keeps them alive for the whole decode.
    const QByteArray element = m_elements[int(index)];
    Wendrel::BundleReaderCore in(element);
    try
    {
      return reader(in);
    }
    catch (const std::exception& e)
    {
      // A decoding failure is reported here and not passed on; the caller gets the same invalid
      // variant as for an index out of range.
      Torvik::Trace::error("ServerAttributeVectorContainer::elementAsVariant # %s[%llu]: %s", name().constData(),
                           static_cast<unsigned long long>(index), e.what());
      return QVariant();
    }
  }

  // There is no test for equal content: setting the same array again still notifies and stores.
  bool ServerAttributeVectorContainer::setValues(const QByteArray& values, uint32_t count, uint32_t clientId)
  {
    if (lockedByOther(clientId))
      return false;
    // `split` tests the same limits, but testing them here first gives the log a message of its
    // own for oversized input.
    if (count > maxVectorElements() || uint64_t(values.size()) > maxValueBytes())
    {
      Torvik::Trace::error(
        "ServerAttributeVectorContainer::setValues # %s: %u elements in %lld bytes exceed the limits "
        "(%u elements, %u bytes), refused",
        name().constData(), count, static_cast<long long>(values.size()), maxVectorElements(), maxValueBytes());
      return false;
    }
    auto elements = split(values, count);
    if (!elements)
    {
      Torvik::Trace::error("ServerAttributeVectorContainer::setValues # %s: %d bytes are not %u elements, refused",
                           name().constData(), int(values.size()), count);
      return false;
    }
    // Nothing has changed up to this point, so each refusal above leaves the old array whole.
    m_elements = std::move(*elements);
    markValueSet();
    // Without an attached host the change stays in memory: no subscriber is told and nothing is
    // stored.
    ServerNode* node = host();
    if (!node || !node->isAttached())
      return true;
    // An attached container must be owned by a shared pointer; otherwise this throws
    // std::bad_weak_ptr.
    auto self = std::static_pointer_cast<ServerAttributeVectorContainer>(shared_from_this());
    if (ServerDocument* doc = document())
      doc->attributeVectorChanged(self);
    if (const auto storage = node->persistentStorageFor(*this))
      (void)storage->setAttributeVector(*this);
    return true;
  }

  bool ServerAttributeVectorContainer::elementChange(uint64_t index, const QByteArray& bytes, uint32_t clientId)
  {
    if (lockedByOther(clientId) || index >= uint64_t(m_elements.size()))
      return false;
    // The limit applies to the total after the swap: with 100 bytes held, replacing an element of
    // 12 by one of 20 gives 108. The old size is part of the total, so the unsigned subtraction
    // cannot go below zero.
    if (!isOneElement(bytes) || (m_elementSize < 0 && bytes.size() != m_elements[int(index)].size()) ||
        uint64_t(byteCount()) - uint64_t(m_elements[int(index)].size()) + uint64_t(bytes.size()) > maxValueBytes())
    {
      Torvik::Trace::error("ServerAttributeVectorContainer::elementChange # %s: %d bytes are not one element, refused",
                           name().constData(), int(bytes.size()));
      return false;
    }
    m_elements[int(index)] = bytes;
    markValueSet();
    ServerNode* node = host();
    if (!node || !node->isAttached())
      return true;
    auto self = std::static_pointer_cast<ServerAttributeVectorContainer>(shared_from_this());
    if (ServerDocument* doc = document())
      doc->attributeVectorElementChanged(self, int(index));
    // The store gets only the container and the index, so the new bytes must already be in place.
    if (const auto storage = node->persistentStorageFor(*this))
      (void)storage->attributeVectorElementChange(*this, int(index));
    return true;
  }

  bool ServerAttributeVectorContainer::elementInsert(uint64_t index, const QByteArray& bytes, uint32_t clientId)
  {
    if (lockedByOther(clientId))
      return false;
    // Unlike in `elementChange`, an index equal to the size is valid and appends. The cap derived
    // from int keeps indexes within the int that the list, the document and the store are given,
    // whatever limit is configured.
    if (index > uint64_t(m_elements.size()) || m_elements.size() >= std::numeric_limits<int>::max() / 8 ||
        uint32_t(m_elements.size()) >= maxVectorElements())
    {
      Torvik::Trace::error("ServerAttributeVectorContainer::elementInsert # %s: index %llu beyond %d elements, refused",
                           name().constData(), static_cast<unsigned long long>(index), int(m_elements.size()));
      return false;
    }
    if (!isOneElement(bytes) || uint64_t(byteCount()) + uint64_t(bytes.size()) > maxValueBytes())
    {
      Torvik::Trace::error("ServerAttributeVectorContainer::elementInsert # %s: %d bytes are not one element, refused",
                           name().constData(), int(bytes.size()));
      return false;
    }
    m_elements.insert(int(index), bytes);
    markValueSet();
    ServerNode* node = host();
    if (!node || !node->isAttached())
      return true;
    auto self = std::static_pointer_cast<ServerAttributeVectorContainer>(shared_from_this());
    if (ServerDocument* doc = document())
      doc->attributeVectorElementInserted(self, int(index));
    if (const auto storage = node->persistentStorageFor(*this))
      (void)storage->attributeVectorElementInsert(*this, int(index));
    return true;
  }

  bool ServerAttributeVectorContainer::elementErase(uint64_t index, uint32_t clientId)
  {
    if (lockedByOther(clientId) || index >= uint64_t(m_elements.size()))
      return false;
    ServerNode* node = host();
    // The store sees the element before it goes.
    if (node)
    {
      if (const auto storage = node->persistentStorageFor(*this))
        (void)storage->attributeVectorElementErase(*this, int(index));
    }
    // From here on later elements move down by one, so the same index now means the following
    // element or the end.
    m_elements.removeAt(int(index));
    if (!node || !node->isAttached())
      return true;
    auto self = std::static_pointer_cast<ServerAttributeVectorContainer>(shared_from_this());
    // The index is the place the element had; the container passed along no longer holds it.
    if (ServerDocument* doc = document())
      doc->attributeVectorElementErased(self, int(index));
    return true;
  }
} // namespace Tandel
