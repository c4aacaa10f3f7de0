// Wendrel/ValueTypeTable.hpp - the one list of the geometry, colour and
// time-stamp value types that this library gives typed attributes, QVariant
// names and default bundle codecs.
//
// Every other list of these types (meta-type declarations and registration,
// the attribute names and element tags, the text and display functions, the
// template instances, the registry's default entries) is expanded from this
// table, so a type is added or changed in one place.
//
// WENDREL_VALUE_TYPES(X) calls X(Type, AttributeName, Tag, TypeId, VariantName)
// once per type:
// - Type: the C++ value type;
// - AttributeName: `type()` of its attribute, as archives store it;
// - Tag: the tag of its archive element;
// - TypeId: its id in the type registry (raw-value codec), named in
//   WireTypeIds.hpp;
// - VariantName: the type's name in the registry's QVariant failure messages.
// The QVariant type name itself is the spelling of Type ("Geomi::Vector2f").
#pragma once

#include <Wendrel/WireTypeIds.hpp>

#define WENDREL_VALUE_TYPES(X)                                                                                         \
  X(Geomi::Vector2i, "vector2:int", "Vector2T", ::Wendrel::WireTypeId::Vector2i, "Geomi::Vector2T<int>")               \
  X(Geomi::Vector2f, "vector2:float", "Vector2T", ::Wendrel::WireTypeId::Vector2f, "Geomi::Vector2T<float>")           \
  X(Geomi::Vector3i, "vector3:int", "Vector3T", ::Wendrel::WireTypeId::Vector3i, "Geomi::Vector3T<int>")               \
  X(Geomi::Vector3f, "vector3:float", "Vector3T", ::Wendrel::WireTypeId::Vector3f, "Geomi::Vector3T<float>")           \
  X(Geomi::Vector4i, "vector4:int", "Vector4T", ::Wendrel::WireTypeId::Vector4i, "Geomi::Vector4T<int>")               \
  X(Geomi::Vector4f, "vector4:float", "Vector4T", ::Wendrel::WireTypeId::Vector4f, "Geomi::Vector4T<float>")           \
  X(Geomi::Recti, "rect:int", "RectT", ::Wendrel::WireTypeId::RectI, "Geomi::RectT<int>")                              \
  X(Geomi::Rectf, "rect:float", "RectT", ::Wendrel::WireTypeId::RectF, "Geomi::RectT<float>")                          \
  X(Geomi::Rectd, "rect:double", "RectT", ::Wendrel::WireTypeId::RectD, "Geomi::RectT<double>")                        \
  X(Geomi::Matrix2f, "matrix2x2:float", "Matrix2T", ::Wendrel::WireTypeId::Matrix2f, "Geomi::Matrix2T<float>")         \
  X(Geomi::Matrix3f, "matrix3x3:float", "Matrix3T", ::Wendrel::WireTypeId::Matrix3f, "Geomi::Matrix3T<float>")         \
  X(Geomi::Matrix4f, "matrix4x4:float", "Matrix4T", ::Wendrel::WireTypeId::Matrix4f, "Geomi::Matrix4T<float>")         \
  X(Torvik::Color, "Torvik::Color", "Color", ::Wendrel::WireTypeId::Color, "Torvik::Color")                            \
  X(Torvik::ColorPMA, "color", "ColorPMA", ::Wendrel::WireTypeId::ColorPMA, "Torvik::ColorPMA")                        \
  X(Torvik::TimeStamp, "timestamp", "TimeStamp", ::Wendrel::WireTypeId::TimeStamp, "Torvik::TimeStamp")

/// The two size types travel in QVariants too; their attributes are tuples
/// with codecs of their own. X(Type) once per type.
#define WENDREL_TUPLE_VALUE_TYPES(X)                                                                                   \
  X(Geomi::SizeI)                                                                                                      \
  X(Geomi::SizeF)
