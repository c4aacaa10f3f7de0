// Attrix/AttributeGrid.cpp - the byte grid attribute.
#include <Attrix/AttributeGrid.hpp>

#include <Attrix/ValueText.hpp>

namespace Attrix
{
  AttributeGrid<unsigned char>::AttributeGrid() = default;

  AttributeGrid<unsigned char>::AttributeGrid(Node* host, const QByteArray& name) : Attribute(host, name) {}

  AttributeGrid<unsigned char>::~AttributeGrid() = default;

  bool AttributeGrid<unsigned char>::deserialize(const ArchiveElement&) { return false; }

  QByteArray AttributeGrid<unsigned char>::type() const
  {
    return QByteArray("grid:") + ValueTextTraits<unsigned char>::name();
  }
}
