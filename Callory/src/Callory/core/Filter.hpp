// Callory/core/Filter.hpp - which elements a read or a subscription of the
// canvas model concerns: an element class, an element id (empty for every
// element of the class) and whether annotations count too. A plain value; its
// matching against the data model's classes (`match`) is defined with the
// item kinds, in canvas/ItemKinds.cpp, since core/ knows no item class.
#pragma once

#include <Callory/core/ElementTags.hpp>
#include <Callory/core/WidgetTags.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <typeindex>
#include <typeinfo>
#include <utility>

namespace Callory
{
  class Filter
  {
  public:
    /// Matches no element: the tag class of an unknown element type.
    Filter() = default;
    explicit Filter(const std::type_index& type) : typeIndex(type) {}
    Filter(const std::type_index& type, QString id) : typeIndex(type), elementId(std::move(id)) {}

    /// A read or subscription of one element: the id is set.
    [[nodiscard]] bool isIdFilter() const { return !elementId.isEmpty(); }
    /// A list or list subscription: no id.
    [[nodiscard]] bool isTypeFilter() const { return elementId.isEmpty(); }
    /// The list of every canvas item.
    [[nodiscard]] bool isAnyWidgetFilter() const
    {
      return elementId.isEmpty() && typeIndex == std::type_index(typeid(Fabrel::AnyWidget));
    }
    [[nodiscard]] bool includeAnnotations() const { return annotationsIncluded; }
    void setIncludeAnnotations(bool include) { annotationsIncluded = include; }

    /// Whether the element named `id` (UTF-8) of the exact class
    /// `elementClass` is one this filter asks for. An id filter matches its
    /// element when its class is the any-item class or the element's own; a
    /// type filter matches every element of its class, or, as the any-item
    /// class, every element but annotations, which it matches only when
    /// annotations are included. Classes compare exactly, never by base.
    [[nodiscard]] bool match(const QByteArray& id, const std::type_index& elementClass) const;

    /// The class of the elements to match.
    std::type_index typeIndex{typeid(Fabrel::BadWidget)};
    /// The one element to match; empty for any id.
    QString elementId;
    /// Whether annotation elements are matched too.
    bool annotationsIncluded = false;
  };
} // namespace Callory
