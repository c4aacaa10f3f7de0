// Attrix/AttributeContainer.hpp - attributes whose value is a growable array of
// elements (int, unsigned int, float, vectors, texts, (text, int) pairs or
// object pointers).
//
// A container has no layers: it holds one array, which readers and writers
// use directly. Code that changes the array in place calls `emitChange`
// afterwards; `setValue` replaces the array and notifies in one step.
// Containers take no locks and belong to the thread that owns their host.
#pragma once

#include <Attrix/Archive.hpp>
#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>
#include <Attrix/Attribute.hpp>
#include <Attrix/ValueText.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <utility>
#include <vector>

namespace Attrix
{
  namespace ContainerText
  {
    /// Appends the archive child of one element to `parent`; nothing for
    /// element types without a text form.
    template <typename E>
    void writeElement(Archive& archive, ArchiveElement& parent, const E& value)
    {
      if constexpr (!ValueTextTraits<E>::hasText)
      {
        return;
      }
      else if constexpr (std::is_same_v<E, QPair<QString, int>>)
      {
        ArchiveElement child = archive.createElement(QStringLiteral("QPair"));
        if (child.isNull())
          return;
        ArchiveElement first = archive.createElement(QStringLiteral("string"));
        ArchiveElement second = archive.createElement(QStringLiteral("int"));
        if (!first.isNull())
        {
          first.set(value.first);
          child.add(first);
        }
        if (!second.isNull())
        {
          second.set(QString::number(value.second));
          child.add(second);
        }
        parent.add(child);
      }
      else
      {
        ArchiveElement child = archive.createElement(QString::fromLatin1(ValueTextTraits<E>::tag()));
        if (child.isNull())
          return;
        child.set(ValueText::toString(value));
        parent.add(child);
      }
    }

    /// The element of one archive child; a text that does not parse gives 0
    /// (or the zero vector). A pair reads the texts of its first two children.
    template <typename E>
    E readElement(const ArchiveElement& child)
    {
      if constexpr (std::is_same_v<E, QPair<QString, int>>)
      {
        QPair<QString, int> pair(QString(), 0);
        int index = 0;
        for (ArchiveIterator it = child.children(); it && index < 2; ++it, ++index)
        {
          const QString text = (*it).get();
          if (index == 0)
            pair.first = text;
          else
            pair.second = ValueText::fromString<int>(text.toUtf8());
        }
        return pair;
      }
      else
      {
        return ValueText::fromString<E>(child.get().toUtf8());
      }
    }
  }

  template <typename C>
  class AttributeContainerT : public Attribute
  {
  public:
    using Container = C;
    using Element = typename C::value_type;

    /// No host, no name, replace on load set, no type name.
    AttributeContainerT() = default;
    /// `replaceOnLoad`: whether `deserialize` empties the array before reading
    /// (otherwise read elements are appended). `typeName`: what `type()`
    /// reports instead of the array type's name; null for none.
    AttributeContainerT(Node* host, const QByteArray& name, bool replaceOnLoad = true,
                        const QByteArray& typeName = QByteArray())
      : Attribute(host, name), replaceOnLoad_(replaceOnLoad), typeName_(typeName)
    {
    }

    const C& value() const { return values_; }
    /// The array itself, for changes in place; call `emitChange` afterwards.
    C& value() { return values_; }
    /// Replaces the array, then notifies the change listeners.
    void setValue(C values)
    {
      values_ = std::move(values);
      emitChange();
    }

    bool replaceOnLoad() const { return replaceOnLoad_; }
    /// The type name given at construction; null when none was given.
    const QByteArray& typeName() const { return typeName_; }

    // Attribute
    /// One child per element, in order, whatever the archive's layer options:
    /// a container has no layers.
    ArchiveElement serialize(Archive& archive) const override
    {
      const QString elementName =
        name().isEmpty() ? QStringLiteral("AttributeContainerT") : QString::fromLatin1(name());
      ArchiveElement element = archive.createElement(elementName);
      if (element.isNull())
        return element;
      for (const Element& value : values_)
        ContainerText::writeElement(archive, element, value);
      const QByteArray typeText = type();
      if (!typeText.isEmpty())
        element.add(QStringLiteral("type"), QString::fromLatin1(typeText));
      return element;
    }

    /// Reads one element per child, whatever its tag; always true. Elements
    /// without a text form (object pointers) cannot come from an archive: such
    /// a container keeps its array.
    bool deserialize(const ArchiveElement& element) override
    {
      if constexpr (ValueTextTraits<Element>::hasText)
      {
        if (replaceOnLoad_)
          values_.clear();
        for (ArchiveIterator it = element.children(); it; ++it)
          values_.push_back(ContainerText::readElement<Element>(*it));
        emitChange();
      }
      return true;
    }

    QByteArray type() const override
    {
      if (!typeName_.isNull())
        return typeName_;
      return ValueText::ArrayName<C>::name();
    }

  private:
    bool replaceOnLoad_ = true;
    C values_;
    QByteArray typeName_;
  };

  /// The container class that libraries instantiate and register.
  template <typename C>
  class AttributeContainer : public AttributeContainerT<C>
  {
  public:
    using AttributeContainerT<C>::AttributeContainerT;
  };

  // Built once in the attribute library: the containers of the type registry.
  extern template class AttributeContainerT<std::vector<int>>;
  extern template class AttributeContainerT<std::vector<unsigned int>>;
  extern template class AttributeContainerT<std::vector<float>>;
  extern template class AttributeContainerT<std::vector<Geomi::Vector2f>>;
  extern template class AttributeContainerT<std::vector<QString>>;
  extern template class AttributeContainer<std::vector<int>>;
  extern template class AttributeContainer<std::vector<unsigned int>>;
  extern template class AttributeContainer<std::vector<float>>;
  extern template class AttributeContainer<std::vector<Geomi::Vector2f>>;
  extern template class AttributeContainer<std::vector<QString>>;
}
