// Wendrel/WireTypeIds.hpp - the type ids that travel on the wire and in
// stored documents, by name.
//
// Peers, bundle files and databases hold these numbers, so each value is
// fixed for good. The geometry, colour and time-stamp rows of
// ValueTypeTable.hpp take their ids from here.
#pragma once

#include <cstdint>

namespace Wendrel::WireTypeId
{
  inline constexpr uint32_t Bool = 1;
  /// Torvik::Color, straight alpha.
  inline constexpr uint32_t Color = 2;
  inline constexpr uint32_t Float = 3;
  inline constexpr uint32_t Double = 4;
  inline constexpr uint32_t Int32 = 9;
  inline constexpr uint32_t UInt32 = 10;
  inline constexpr uint32_t Int64 = 11;
  inline constexpr uint32_t UInt64 = 12;
  inline constexpr uint32_t RectI = 13;
  inline constexpr uint32_t RectF = 14;
  inline constexpr uint32_t RectD = 15;
  inline constexpr uint32_t Vector2i = 16;
  inline constexpr uint32_t Vector2f = 17;
  inline constexpr uint32_t Vector3i = 19;
  inline constexpr uint32_t Vector3f = 20;
  inline constexpr uint32_t Vector4i = 22;
  inline constexpr uint32_t Vector4f = 23;
  inline constexpr uint32_t Matrix2f = 26;
  inline constexpr uint32_t Matrix3f = 29;
  inline constexpr uint32_t Matrix4f = 32;
  inline constexpr uint32_t TimeStamp = 34;
  inline constexpr uint32_t Text = 35;
  inline constexpr uint32_t StringList = 36;
  inline constexpr uint32_t FloatBlock = 40;
  inline constexpr uint32_t Vector2fBlock = 41;
  inline constexpr uint32_t IntBlock = 42;
  inline constexpr uint32_t UIntBlock = 43;
  inline constexpr uint32_t Texts = 44;
  inline constexpr uint32_t MemGrid8u = 45;
  inline constexpr uint32_t Spline = 46;
  inline constexpr uint32_t Enum = 47;
  /// Torvik::ColorPMA, premultiplied alpha.
  inline constexpr uint32_t ColorPMA = 48;
  inline constexpr uint32_t Location2f = 49;
  inline constexpr uint32_t SizeF = 50;
  /// An asset reference: a text (the asset's hash) under an id of its own.
  inline constexpr uint32_t Asset = 51;
  inline constexpr uint32_t SizeI = 52;
  inline constexpr uint32_t BezierNode = 53;

  /// A type id whose top byte is not zero is an array ("vector") of the value
  /// type in its low 24 bits; `Vector | Int32` is an array of 32-bit integers.
  inline constexpr uint32_t VectorFlagMask = 0xff000000u;
  inline constexpr uint32_t ElementTypeMask = 0x00ffffffu;
  inline constexpr uint32_t Vector = 0x01000000u;

  /// The value type of an array type id (the id itself for a plain value).
  [[nodiscard]] constexpr uint32_t elementType(uint32_t typeId) { return typeId & ElementTypeMask; }
  [[nodiscard]] constexpr bool isVectorType(uint32_t typeId) { return (typeId & VectorFlagMask) != 0; }
} // namespace Wendrel::WireTypeId
