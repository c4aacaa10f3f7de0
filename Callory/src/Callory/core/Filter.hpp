// Callory/core/Filter.hpp - which elements a read or a subscription of the
// canvas model concerns: an element class, an element id (empty for every
// element of the class) and whether annotations count too. A plain value; the
// canvas model gives it its matching.
#pragma once

#include <Callory/core/WidgetTags.hpp>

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

    /// The class of the elements to match.
    std::type_index typeIndex{typeid(Fabrel::BadWidget)};
    /// The one element to match; empty for any id.
    QString elementId;
    /// Whether annotation elements are matched too.
    bool annotationsIncluded = false;
  };
} // namespace Callory
