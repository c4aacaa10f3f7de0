// ItemTestSupport.hpp - what the item tests share: a row per child
// attribute of a node (name, type text, current value as text, and which of
// the default and user layers hold a value), and a factory that knows the
// item classes of this library.
#pragma once

#include <Tandel/elements/ElementFactory.hpp>

#include <Attrix/Node.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>
#include <ostream>
#include <vector>

namespace ItemTest
{
  struct AttributeRow
  {
    QByteArray name;
    QByteArray type;
    QString value;
    bool onDefault = false;
    bool onUser = false;

    bool operator==(const AttributeRow& o) const
    {
      return name == o.name && type == o.type && value == o.value && onDefault == o.onDefault && onUser == o.onUser;
    }
  };

  inline std::ostream& operator<<(std::ostream& out, const AttributeRow& row)
  {
    return out << "{" << row.name.constData() << ", " << row.type.constData() << ", \"" << row.value.toStdString()
               << "\", default " << row.onDefault << ", user " << row.onUser << "}";
  }

  /// The node's children in order.
  inline std::vector<AttributeRow> rows(const Attrix::Node& node)
  {
    std::vector<AttributeRow> out;
    for (const auto& [name, child] : node.attributes())
      if (name != "id") // the node model's own id, not an item attribute
        out.push_back({name, child->type(), child->asString(), child->isValueDefinedOnLayer(Attrix::Attribute::DEFAULT),
                       child->isValueDefinedOnLayer(Attrix::Attribute::USER)});
    return out;
  }

  /// A factory of the shared canvas's item types that this library has.
  std::shared_ptr<Tandel::ElementFactory> itemFactory();
} // namespace ItemTest
