// Attrix/AttributeEnum.hpp - the additional base of every enumeration
// attribute: it carries the enumeration's name table.
//
// Generic code (the type registry, the command-line parser) recognises an
// enumeration attribute by a dynamic cast to this class and reaches its value
// through the integer accessors of Attrix::Attribute.
#pragma once

namespace Attrix
{
  class EnumNames;

  class AttributeEnum
  {
  public:
    /// `names` must outlive the attribute; null for an enumeration without names.
    explicit AttributeEnum(const EnumNames* names) : names_(names) {}
    virtual ~AttributeEnum();

    /// The name table, or null.
    const EnumNames* enumNames() const { return names_; }

  protected:
    void setEnumNames(const EnumNames* names) { names_ = names; }

  private:
    const EnumNames* names_ = nullptr;
  };
}
