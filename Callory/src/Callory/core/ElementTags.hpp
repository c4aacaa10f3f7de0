// Callory/core/ElementTags.hpp - the element classes that exist only as keys
// of the element dispatch: element kinds without a data-model class of their
// own (any canvas item, the administration's elements, uploads). They are
// never made; a model compares the key it is given (a std::type_index) with
// these exact classes.
#pragma once

#include <Callory/core/WidgetTags.hpp>

namespace Fabrel
{
  /// Any canvas item (the all-items lists and reads).
  class AnyWidget final
  {
  public:
    AnyWidget() = delete;
  };
} // namespace Fabrel

namespace Callory
{
  class Upload final
  {
  public:
    Upload() = delete;
  };
  class GroupMember final
  {
  public:
    GroupMember() = delete;
  };
  class ServerConfigSetting final
  {
  public:
    ServerConfigSetting() = delete;
  };
  class ApiToken final
  {
  public:
    ApiToken() = delete;
  };
  class AuditLogEvent final
  {
  public:
    AuditLogEvent() = delete;
  };
} // namespace Callory
