// Callory/core/WidgetTags.hpp - tag classes that stand for element kinds
// without a class of their own in the workspace data model. They only serve
// as keys (std::type_index) and are never made.
#pragma once

namespace Fabrel
{
  /// An element type outside the known ones; matches no element class.
  class BadWidget final
  {
  public:
    BadWidget() = delete;
  };
} // namespace Fabrel
