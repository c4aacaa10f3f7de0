// Torvik/formats/StringUtilsT.hpp - the text forms of the number, vector, rectangle,
// matrix, colour and time-stamp values: what archives store as element text
// and what the typed attributes report through `asString`.
//
// Writing is what a default-formatted output stream produces: integers in
// decimal, floating-point numbers in the general notation with 6 significant
// digits (floats widened to double first), components separated by one blank,
// matrix rows by a line feed, no trailing blank or line feed. Reading takes
// the bytes up to the first zero byte and extracts one number per component
// with the stream's number extraction, so any white space separates
// components and text after the last one is ignored. Both directions use the
// classic ("C") locale whatever locale the process runs in.
//
// Reading never fails: vectors, rectangles and matrices start from all zeros
// and colours from (0, 0, 0, 1); a component that the text does not reach, or
// whose number cannot be extracted, keeps its start value, and so does every
// component after it. A time stamp starts from 0.
//
// The functions exist for the types specialised below; another type does
// not link.
#pragma once

#include <Geomi/Forward.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>

namespace Torvik
{
  class Color;
  class ColorPMA;
  class TimeStamp;
}

namespace Torvik::StringUtils
{
  /// The text form of a value: int, unsigned int, int64_t, uint64_t, float,
  /// double, the int and float vectors of 2, 3 and 4 components, the int, float
  /// and double rectangles, the float matrices of 2, 3 and 4 rows,
  /// Torvik::Color, Torvik::ColorPMA and Torvik::TimeStamp.
  template <typename T>
  QString toString(const T& value);

  /// The value of a text form: the vectors, rectangles, matrices, colours and
  /// the time stamp.
  template <typename T>
  T fromString(const QByteArray& text);

  template <>
  QString toString(const int& value);
  template <>
  QString toString(const unsigned int& value);
  template <>
  QString toString(const int64_t& value);
  template <>
  QString toString(const uint64_t& value);
  template <>
  QString toString(const float& value);
  template <>
  QString toString(const double& value);
  template <>
  QString toString(const Geomi::Vector2i& value);
  template <>
  QString toString(const Geomi::Vector2f& value);
  template <>
  QString toString(const Geomi::Vector3i& value);
  template <>
  QString toString(const Geomi::Vector3f& value);
  template <>
  QString toString(const Geomi::Vector4i& value);
  template <>
  QString toString(const Geomi::Vector4f& value);
  template <>
  QString toString(const Geomi::Recti& value);
  template <>
  QString toString(const Geomi::Rectf& value);
  template <>
  QString toString(const Geomi::Rectd& value);
  template <>
  QString toString(const Geomi::Matrix2f& value);
  template <>
  QString toString(const Geomi::Matrix3f& value);
  template <>
  QString toString(const Geomi::Matrix4f& value);
  template <>
  QString toString(const Torvik::Color& value);
  template <>
  QString toString(const Torvik::ColorPMA& value);
  template <>
  QString toString(const Torvik::TimeStamp& value);

  template <>
  Geomi::Vector2i fromString(const QByteArray& text);
  template <>
  Geomi::Vector2f fromString(const QByteArray& text);
  template <>
  Geomi::Vector3i fromString(const QByteArray& text);
  template <>
  Geomi::Vector3f fromString(const QByteArray& text);
  template <>
  Geomi::Vector4i fromString(const QByteArray& text);
  template <>
  Geomi::Vector4f fromString(const QByteArray& text);
  template <>
  Geomi::Recti fromString(const QByteArray& text);
  template <>
  Geomi::Rectf fromString(const QByteArray& text);
  template <>
  Geomi::Rectd fromString(const QByteArray& text);
  template <>
  Geomi::Matrix2f fromString(const QByteArray& text);
  template <>
  Geomi::Matrix3f fromString(const QByteArray& text);
  template <>
  Geomi::Matrix4f fromString(const QByteArray& text);
  template <>
  Torvik::Color fromString(const QByteArray& text);
  template <>
  Torvik::ColorPMA fromString(const QByteArray& text);
  template <>
  Torvik::TimeStamp fromString(const QByteArray& text);
}
