// Tandel/client/replica/MonitorVectorLink.hpp - the typed link between a vector
// attribute of a replica and its container monitor.
//
// The link listens to the vector's element events and hands local inserts,
// changes, erases and replacements to the replica's senders as raw element
// bytes; it applies the server's element operations to the vector with its
// receiving flag set, so that the events those raise are not sent back.
// Numbers, points and colours travel as their memory image (4, 8 or 16
// bytes); a stroke node as its 36-byte little-endian form.
#pragma once

#include <Attrix/AttributeVectorContainer.hpp>
#include <Geomi/Vector2T.hpp>
#include <Glimra/BezierNode.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Tandel
{
  class AttributeMonitorVectorContainer;

  class ClientAttributeVectorLinkBase
  {
  public:
    virtual ~ClientAttributeVectorLinkBase();
    virtual void detach() = 0;
    /// Every element's bytes in order; returns the element count.
    virtual uint32_t serializeAll(QByteArray& bytes) const = 0;
    virtual void attach(Attrix::Attribute* attribute) = 0;
    virtual void receiveElementInsert(int index, const QByteArray& bytes) = 0;
    virtual void receiveElementChange(int index, const QByteArray& bytes) = 0;
    virtual void receiveVectorChange(const QByteArray& bytes, uint32_t count) = 0;
    virtual void receiveElementErase(int index) = 0;
  };

  /// Whether a received element counts as a change of the stored one: floats
  /// within 2^-23 of each other count as equal for points and stroke nodes;
  /// colours, ints and plain floats compare exactly (a NaN always differs).
  template <typename T>
  bool vectorElementDiffers(const T& stored, const T& received)
  {
    constexpr float tolerance = 1.0f / float(1 << 23);
    if constexpr (std::is_same_v<T, Geomi::Vector2T<float>>)
      return !(std::fabs(stored.x - received.x) <= tolerance && std::fabs(stored.y - received.y) <= tolerance);
    else if constexpr (std::is_same_v<T, Glimra::BezierNode>)
    {
      const auto a = stored.components();
      const auto b = received.components();
      for (size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(a[i] - b[i]) <= tolerance))
          return true;
      return false;
    }
    else if constexpr (std::is_same_v<T, Torvik::ColorPMA>)
      return !(stored.red() == received.red() && stored.green() == received.green() &&
               stored.blue() == received.blue() && stored.alpha() == received.alpha());
    else
      return !(stored == received);
  }

  /// The replica's code of each element type (0x1000000 plus the type id).
  template <typename T>
  constexpr uint32_t vectorTypeCode()
  {
    if constexpr (std::is_same_v<T, Geomi::Vector2T<float>>)
      return 0x1000011;
    else if constexpr (std::is_same_v<T, int>)
      return 0x1000009;
    else if constexpr (std::is_same_v<T, int64_t>)
      return 0x100000b;
    else if constexpr (std::is_same_v<T, float>)
      return 0x1000003;
    else if constexpr (std::is_same_v<T, Glimra::BezierNode>)
      return 0x1000035;
    else
    {
      static_assert(std::is_same_v<T, Torvik::ColorPMA>, "no code for this element type");
      return 0x1000030;
    }
  }

  /// The bytes of one element on the wire.
  template <typename T>
  constexpr size_t vectorElementSize()
  {
    if constexpr (std::is_same_v<T, Glimra::BezierNode>)
      return size_t(Glimra::BezierNode::wireSize);
    else
      return sizeof(T);
  }

  /// Writes one element's wire bytes at `out` (vectorElementSize<T>() of them).
  template <typename T>
  void writeVectorElement(const T& value, char* out)
  {
    if constexpr (std::is_same_v<T, Glimra::BezierNode>)
    {
      const QByteArray bytes = value.toBytes();
      std::memcpy(out, bytes.constData(), size_t(bytes.size()));
    }
    else
      std::memcpy(out, &value, sizeof(T));
  }

  /// Reads one element from exactly vectorElementSize<T>() bytes at `in`.
  template <typename T>
  void readVectorElement(const char* in, T& value)
  {
    if constexpr (std::is_same_v<T, Glimra::BezierNode>)
      value.fromBytes(QByteArray::fromRawData(in, Glimra::BezierNode::wireSize));
    else
      std::memcpy(&value, in, sizeof(T));
  }

  /// Callbacks of the link into its container monitor (defined with it).
  void vectorLinkLocalChange(AttributeMonitorVectorContainer& container, Attrix::AttributeContainerBase& attribute,
                             const Attrix::AttributeEvent& event, const QByteArray& elementBytes, bool receiving);
  void vectorLinkReplaced(AttributeMonitorVectorContainer& container, Attrix::AttributeContainerBase& attribute,
                          const Attrix::AttributeEvent& event, bool receiving);

  template <typename T>
  class ClientAttributeVectorLink : public ClientAttributeVectorLinkBase
  {
  public:
    using Vector = Attrix::AttributeVectorContainer<T>;
    static_assert(std::is_trivially_copyable_v<T>, "elements are copied by their bytes");
    static constexpr size_t ElementSize = vectorElementSize<T>();

    explicit ClientAttributeVectorLink(AttributeMonitorVectorContainer* container) : m_container(container) {}
    ~ClientAttributeVectorLink() override
    {
      if (m_attribute && m_listenerId != 0)
        m_attribute->eventListenerList().removeListener(m_listenerId);
    }

    void detach() override { m_attribute = nullptr; }

    uint32_t serializeAll(QByteArray& bytes) const override
    {
      bytes.clear();
      if (!m_attribute)
        return 0;
      const auto& values = m_attribute->value();
      bytes.resize(int(values.size() * ElementSize));
      for (size_t i = 0; i < values.size(); ++i)
        writeVectorElement(values[i], bytes.data() + i * ElementSize);
      return uint32_t(values.size());
    }

    void attach(Attrix::Attribute* attribute) override
    {
      m_attribute = static_cast<Vector*>(attribute);
      const Attrix::AttributeEvent::Mask mask = Attrix::AttributeEvent::Mask(Attrix::AttributeEvent::VALUE_REPLACED) |
                                                Attrix::AttributeEvent::ELEMENT_INSERTED |
                                                Attrix::AttributeEvent::ELEMENT_ERASED |
                                                Attrix::AttributeEvent::ELEMENT_CHANGED;
      m_listenerId =
        m_attribute->eventListenerList().addListener(mask, [this](Attrix::AttributeEvent event) { changed(event); });
    }

    void receiveElementInsert(int index, const QByteArray& bytes) override
    {
      T value;
      if (!m_attribute || index < 0 || index > m_attribute->size() || !read(bytes, value))
      {
        Torvik::Trace::warning("ClientAttributeVectorLink::receiveElementInsert # invalid index %d, vector size: %d",
                               index, m_attribute ? m_attribute->size() : 0);
        return;
      }
      Receiving guard(*this);
      m_attribute->insert(index, value);
    }

    void receiveElementChange(int index, const QByteArray& bytes) override
    {
      T value;
      if (!m_attribute || index < 0 || index >= m_attribute->size() || !read(bytes, value))
      {
        Torvik::Trace::warning("ClientAttributeVectorLink::receiveElementChange # invalid index %d, vector size: %d",
                               index, m_attribute ? m_attribute->size() : 0);
        return;
      }
      if (!vectorElementDiffers(m_attribute->value()[size_t(index)], value))
        return;
      Receiving guard(*this);
      m_attribute->change(index, value);
    }

    void receiveVectorChange(const QByteArray& bytes, uint32_t count) override
    {
      if (!m_attribute)
        return;
      if (uint64_t(bytes.size()) < uint64_t(count) * ElementSize)
      {
        Torvik::Trace::warning("ClientAttributeVectorLink::receiveVectorChange # %u elements in %d bytes", count,
                               int(bytes.size()));
        return;
      }
      std::vector<T> values(count);
      for (size_t i = 0; i < values.size(); ++i)
        readVectorElement(bytes.constData() + i * ElementSize, values[i]);
      Receiving guard(*this);
      m_attribute->assign(values);
    }

    void receiveElementErase(int index) override
    {
      if (!m_attribute || index < 0 || index >= m_attribute->size())
      {
        Torvik::Trace::warning("ClientAttributeVectorLink::receiveElementErase # invalid index %d, vector size: %d",
                               index, m_attribute ? m_attribute->size() : 0);
        return;
      }
      Receiving guard(*this);
      m_attribute->erase(index);
    }

  private:
    struct Receiving
    {
      explicit Receiving(ClientAttributeVectorLink& link) : m_link(link) { m_link.m_receiving = true; }
      ~Receiving() { m_link.m_receiving = false; }
      ClientAttributeVectorLink& m_link;
    };

    static bool read(const QByteArray& bytes, T& value)
    {
      if (size_t(bytes.size()) != ElementSize)
        return false;
      readVectorElement(bytes.constData(), value);
      return true;
    }

    void changed(const Attrix::AttributeEvent& event)
    {
      if (event.type == Attrix::AttributeEvent::VALUE_REPLACED)
      {
        vectorLinkReplaced(*m_container, *m_attribute, event, m_receiving);
        return;
      }
      QByteArray element;
      const size_t index = size_t(event.value);
      if (event.type != Attrix::AttributeEvent::ELEMENT_ERASED && index < m_attribute->value().size())
      {
        element.resize(int(ElementSize));
        writeVectorElement(m_attribute->value()[index], element.data());
      }
      vectorLinkLocalChange(*m_container, *m_attribute, event, element, m_receiving);
    }

    Vector* m_attribute = nullptr;
    AttributeMonitorVectorContainer* m_container;
    uint64_t m_listenerId = 0;
    bool m_receiving = false;
  };
} // namespace Tandel
