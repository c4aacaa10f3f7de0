// Fabrel/items/TableEnumAttribute.hpp - an enum attribute bound to its name table:
// numbers are accepted only when the table has them (unless the attribute
// accepts any integer), and an archive may hold the number or the name.
#pragma once

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/EnumNames.hpp>

namespace Fabrel
{
  template <typename E>
  class TableEnumAttribute : public Attrix::AttributeT<E>
  {
  public:
    using Layer = Attrix::Attribute::Layer;
    using ValueUnit = Attrix::Attribute::ValueUnit;

    TableEnumAttribute(Attrix::Node* host, const QByteArray& name, E defaultValue, const Attrix::EnumNames& names)
      : Attrix::AttributeT<E>(host, name, defaultValue, &names)
    {
    }
    using Attrix::AttributeT<E>::operator=;

    /// Lets integers outside the table be stored unchanged.
    void setAcceptsAnyInteger(bool accept) { m_acceptsAnyInteger = accept; }
    bool acceptsAnyInteger() const { return m_acceptsAnyInteger; }

    /// Reports success only for an attribute that accepts any integer.
    int asInt(bool* ok = nullptr, Layer layer = Attrix::Attribute::CURRENT_VALUE) const override
    {
      if (ok)
        *ok = m_acceptsAnyInteger;
      return static_cast<int>(this->value(layer));
    }

    bool set(int value, Layer layer = Attrix::Attribute::USER, ValueUnit unit = Attrix::Attribute::UNIT_NONE) override
    {
      if (!m_acceptsAnyInteger && !this->enumNames()->contains(value))
        return false;
      return Attrix::AttributeT<E>::set(value, layer, unit);
    }
    using Attrix::AttributeT<E>::set;

    /// The decimal number when the text parses as one, else the name; the
    /// value goes to the user layer.
    bool deserialize(const Attrix::ArchiveElement& element) override
    {
      const QString text = element.get().trimmed();
      bool isNumber = false;
      const int number = text.toInt(&isNumber);
      if (isNumber)
        return set(number, Attrix::Attribute::USER);
      return Attrix::AttributeT<E>::set(text, Attrix::Attribute::USER, Attrix::Attribute::UNIT_NONE);
    }

  private:
    bool m_acceptsAnyInteger = false;
  };
} // namespace Fabrel
