// Attrix/AttributeGrid.hpp - an attribute that holds a grid of bytes.
//
// The grid (`Torvik::MemGrid8u`) is a width, a height and width x height
// bytes stored row after row. The bundle layer reads and writes it as bytes; the
// grid has no archive text form, so reading it from an archive element is
// refused. Like every attribute it belongs to the thread that owns its host.
#pragma once

#include <Attrix/Attribute.hpp>

#include <Torvik/memory/MemGrid.hpp>

namespace Attrix
{
  /// The byte grid is the base runtime's; these names keep the attribute
  /// code and its users spelling it as before.
  template <typename T>
  using MemGridT = Torvik::MemGridT<T>;
  using MemGrid8u = Torvik::MemGrid8u;

  template <typename T>
  class AttributeGrid;

  /// A grid of bytes. It has no layers; code that changes the grid calls
  /// `emitChange` afterwards.
  template <>
  class AttributeGrid<unsigned char> : public Attribute
  {
  public:
    AttributeGrid();
    AttributeGrid(Node* host, const QByteArray& name);
    ~AttributeGrid() override;

    MemGrid8u& grid() { return grid_; }
    const MemGrid8u& grid() const { return grid_; }

    // Attribute
    /// A grid is not read from archive text: always false.
    bool deserialize(const ArchiveElement& element) override;
    /// "grid:unsigned char".
    QByteArray type() const override;

  private:
    MemGrid8u grid_;
  };
}
