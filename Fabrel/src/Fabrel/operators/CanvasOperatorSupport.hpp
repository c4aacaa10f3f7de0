// Fabrel/operators/CanvasOperatorSupport.hpp - not API: what the canvas server
// operators share: the names and wire types of the canvas root's attributes
// and the encoding of values with a document's type registry.
#pragma once

#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <vector>

namespace Attrix
{
  class Attribute;
}

namespace Torvik
{
  class ColorPMA;
}

namespace Wendrel
{
  class TypeRegistry;
}

namespace Fabrel::CanvasOperatorSupport
{
  inline constexpr uint32_t AnchorIdsType = Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::Int64;
  inline constexpr uint32_t ColorListType = Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::ColorPMA;

  inline const QByteArray AnchorIds = QByteArrayLiteral("anchor-ids");
  inline const QByteArray AnnotationPresets = QByteArrayLiteral("annotation-color-presets");
  inline const QByteArray NoteBackgroundPresets = QByteArrayLiteral("note-background-color-presets");
  inline const QByteArray NoteTextPresets = QByteArrayLiteral("note-text-color-presets");
  inline const QByteArray ConnectorPresets = QByteArrayLiteral("connector-color-presets");
  inline const QByteArray ResetRequest = QByteArrayLiteral("reset-color-presets-request");

  /// The value of `attribute` in the registry's bundle encoding; empty when
  /// the registry has no serializer for its class.
  QByteArray encode(const Wendrel::TypeRegistry& registry, Attrix::Attribute& attribute);
  /// The colours' encodings (element type 48), back to back.
  QByteArray encodeColors(const Wendrel::TypeRegistry& registry, const std::vector<Torvik::ColorPMA>& colors);
} // namespace Fabrel::CanvasOperatorSupport
