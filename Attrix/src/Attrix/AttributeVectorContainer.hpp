// Attrix/AttributeVectorContainer.hpp - container attributes that report
// element-level changes through an event list.
//
// A vector container holds a growable array of T and an event list
// (Attrix/AttributeEventListenerList.hpp). Replacing the whole array sends
// VALUE_REPLACED; inserting, erasing and changing one element send
// ELEMENT_INSERTED, ELEMENT_ERASED and ELEMENT_CHANGED with its index; the
// destructor sends CONTAINER_DELETED before the array goes. Listeners run
// synchronously inside the changing call. Nothing here is locked.
#pragma once

#include <Attrix/Archive.hpp>
#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>
#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/ValueText.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace Attrix
{
  /// The part of every vector container that does not depend on the element
  /// type: the event list.
  class AttributeContainerBase : public Attribute
  {
  public:
    ~AttributeContainerBase() override;

    AttributeEventListenerList& eventListenerList() { return events_; }
    const AttributeEventListenerList& eventListenerList() const { return events_; }

  protected:
    AttributeContainerBase();
    AttributeContainerBase(Node* host, const QByteArray& name);

    /// Sends CONTAINER_DELETED; the derived destructor calls it while its
    /// array still exists.
    void sendDeleted();

  private:
    AttributeEventListenerList events_;
    bool deletedSent_ = false;
  };

  template <typename T>
  class AttributeVectorContainer : public AttributeContainerBase
  {
  public:
    using Element = T;

    /// No host, no name, replace on load set.
    AttributeVectorContainer() = default;
    /// `replaceOnLoad`: whether `deserialize` empties the array before reading.
    AttributeVectorContainer(Node* host, const QByteArray& name, bool replaceOnLoad = true)
      : AttributeContainerBase(host, name), replaceOnLoad_(replaceOnLoad)
    {
    }
    ~AttributeVectorContainer() override { sendDeleted(); }

    const std::vector<T>& value() const { return values_; }
    int size() const { return static_cast<int>(values_.size()); }
    bool replaceOnLoad() const { return replaceOnLoad_; }

    /// Replaces all values; VALUE_REPLACED unless old and new are both empty.
    template <typename It>
    void assign(It first, It last)
    {
      const bool wasEmpty = values_.empty();
      values_.assign(first, last);
      if (!(wasEmpty && values_.empty()))
        eventListenerList().send(AttributeEvent::VALUE_REPLACED, 0);
    }
    void assign(const std::vector<T>& values) { assign(values.begin(), values.end()); }

    /// Element changes for the code that owns the container; each sends its
    /// event with the index. The index must be valid (up to `size()` for
    /// `insert`).
    void insert(int index, const T& value)
    {
      values_.insert(values_.begin() + index, value);
      eventListenerList().send(AttributeEvent::ELEMENT_INSERTED, uint64_t(index));
    }
    void erase(int index)
    {
      values_.erase(values_.begin() + index);
      eventListenerList().send(AttributeEvent::ELEMENT_ERASED, uint64_t(index));
    }
    void change(int index, const T& value)
    {
      values_[size_t(index)] = value;
      eventListenerList().send(AttributeEvent::ELEMENT_CHANGED, uint64_t(index));
    }

    // Attribute
    /// One child per element with the element type's tag and text form.
    ArchiveElement serialize(Archive& archive) const override
    {
      const QString elementName =
        name().isEmpty() ? QStringLiteral("AttributeVectorContainer") : QString::fromLatin1(name());
      ArchiveElement element = archive.createElement(elementName);
      if (element.isNull())
        return element;
      if constexpr (ValueTextTraits<T>::hasText)
      {
        for (const T& value : values_)
        {
          ArchiveElement child = archive.createElement(QString::fromLatin1(ValueTextTraits<T>::tag()));
          if (child.isNull())
            continue;
          child.set(ValueText::toString(value));
          element.add(child);
        }
      }
      return element;
    }

    /// One element per child (text that does not parse gives 0); sends
    /// VALUE_REPLACED unless the array was and stays empty; always true.
    bool deserialize(const ArchiveElement& element) override
    {
      const bool wasEmpty = values_.empty();
      if (!wasEmpty && replaceOnLoad_)
        values_.clear();
      if constexpr (ValueTextTraits<T>::hasText)
      {
        for (ArchiveIterator it = element.children(); it; ++it)
          values_.push_back(ValueText::fromString<T>((*it).get().toUtf8()));
      }
      if (!(wasEmpty && values_.empty()))
        eventListenerList().send(AttributeEvent::VALUE_REPLACED, 0);
      return true;
    }

    /// The elements' text forms joined by ", ".
    QString asString(bool* ok = nullptr, Layer = CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      QString text;
      for (size_t i = 0; i < values_.size(); ++i)
      {
        if (i)
          text += QStringLiteral(", ");
        if constexpr (ValueTextTraits<T>::hasText)
          text += ValueText::toString(values_[i]);
      }
      return text;
    }

    /// "vector:" and the element type's name.
    QByteArray type() const override { return QByteArray("vector:") + ValueTextTraits<T>::name(); }

  private:
    bool replaceOnLoad_ = true;
    std::vector<T> values_;
  };

  extern template class AttributeVectorContainer<int>;
  extern template class AttributeVectorContainer<int64_t>;
  extern template class AttributeVectorContainer<float>;
  extern template class AttributeVectorContainer<Geomi::Vector2f>;
  extern template class AttributeVectorContainer<Torvik::ColorPMA>;
}
