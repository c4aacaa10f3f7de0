// Callory/canvas/AnnotationPoints.hpp - the points of an annotation as a
// request gives them, and which elements may carry annotations.
//
// A points text is the Base64 form (standard alphabet, "=" padding) of a
// stroke's nodes laid end to end, each nine little-endian single floats (36
// bytes), as `serializeAnnotationPoints` writes it. The REST layer never
// interprets the floats; it only moves whole nodes.
#pragma once

#include <QtCore/QString>

#include <expected>
#include <vector>

class QVariant;

namespace Glimra
{
  struct BezierNode;
}

namespace Tandel
{
  class Element;
}

namespace Callory
{
  /// The points text to store for a request's "points" value, or the error
  /// text to answer with (status 4). A text is kept as it is once its decoded
  /// length is a positive multiple of 36 (characters outside the Base64
  /// alphabet are skipped); an array of nodes, each an array of nine numbers,
  /// becomes the Base64 text of their single floats (an empty array gives
  /// the empty text). Anything else, a missing value too, is refused.
  [[nodiscard]] std::expected<QString, QString> parsePointsField(const QVariant& value);

  /// The nodes of a points text, in order: its Base64 bytes read 36 at a
  /// time. Bytes after the last whole node are ignored (parsePointsField
  /// refuses such texts).
  [[nodiscard]] std::vector<Glimra::BezierNode> annotationPointsFromText(const QString& text);

  /// Every element except one whose exact class is a connector, a table cell
  /// or the canvas background; the canvas root is annotatable.
  [[nodiscard]] bool isAnnotatableParent(const Tandel::Element& element);
} // namespace Callory
