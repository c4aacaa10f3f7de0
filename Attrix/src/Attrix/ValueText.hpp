// Attrix/ValueText.hpp - the text forms and fixed names of the element types
// that container, vector-container, grid and tuple attributes hold.
//
// The text forms follow the stream form every archive uses: integers in
// decimal, floating-point values in the general notation with 6 significant
// digits, the components of a vector separated by one blank. They are written
// and read through standard string streams imbued with the classic ("C")
// locale, so the process locale never changes a stored text.
//
// Type names and element tags are written into archives and must read the
// same everywhere, so they come from the fixed table of `ValueTextTraits`,
// never from the compiler's spelling of a type. An element type without an
// entry does not compile; another library adds its element types by
// specialising `ValueTextTraits` next to them.
#pragma once

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/formats/StringUtilsT.hpp>
#include <Torvik/text/NumberText.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <cstdint>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <vector>

namespace Attrix
{
  /// Per element type:
  /// - `name()`: the type name that attribute `type()` strings use
  ///   ("vector:" + name for vector containers, "grid:" + name for grids);
  /// - `metaName()`: the name inside a container's type name
  ///   ("std::vector<" + metaName + ">");
  /// - `tag()`: the tag of one element's archive child;
  /// - `hasText`: whether the type has a text form at all;
  /// - `write(stream, value)` / `read(stream, value)`: the text form. `read`
  ///   returns false when a component could not be extracted; the components
  ///   from that one on are then 0.
  template <typename T>
  struct ValueTextTraits;

  namespace ValueText
  {
    /// A stream number: floats are widened to double so that the general
    /// notation with 6 significant digits applies to them as to doubles.
    template <typename N>
    void writeNumber(std::ostream& stream, N value)
    {
      if constexpr (std::is_floating_point_v<N>)
        stream << Torvik::NumberText::general(static_cast<double>(value));
      else
        stream << value;
    }

    /// Extracts one number; on failure the number is 0 and false is returned.
    template <typename N>
    bool readNumber(std::istream& stream, N& value)
    {
      N v{};
      if (stream >> v)
      {
        value = v;
        return true;
      }
      value = N(0);
      return false;
    }

    /// Reads `count` numbers into `out`; once one fails, it and every later
    /// one are 0.
    template <typename N>
    bool readNumbers(std::istream& stream, N* out, int count)
    {
      bool ok = true;
      for (int i = 0; i < count; ++i)
      {
        if (!ok)
        {
          out[i] = N(0);
          continue;
        }
        ok = readNumber(stream, out[i]);
      }
      return ok;
    }
  }

  template <typename T>
  struct NumberTextTraits
  {
    static constexpr bool hasText = true;
    static void write(std::ostream& stream, const T& value) { ValueText::writeNumber(stream, value); }
    static bool read(std::istream& stream, T& value) { return ValueText::readNumber(stream, value); }
  };

  template <>
  struct ValueTextTraits<int> : NumberTextTraits<int>
  {
    static const char* name() { return "int"; }
    static const char* metaName() { return "int"; }
    static const char* tag() { return "int"; }
  };

  template <>
  struct ValueTextTraits<unsigned int> : NumberTextTraits<unsigned int>
  {
    static const char* name() { return "unsigned int"; }
    static const char* metaName() { return "uint"; }
    static const char* tag() { return "unsignedint"; }
  };

  template <>
  struct ValueTextTraits<int64_t> : NumberTextTraits<int64_t>
  {
    static const char* name() { return "__int64"; }
    static const char* metaName() { return "qlonglong"; }
    static const char* tag() { return "__int64"; }
  };

  template <>
  struct ValueTextTraits<float> : NumberTextTraits<float>
  {
    static const char* name() { return "float"; }
    static const char* metaName() { return "float"; }
    static const char* tag() { return "float"; }
  };

  template <>
  struct ValueTextTraits<double> : NumberTextTraits<double>
  {
    static const char* name() { return "double"; }
    static const char* metaName() { return "double"; }
    static const char* tag() { return "double"; }
  };

  template <>
  struct ValueTextTraits<unsigned char>
  {
    static constexpr bool hasText = true;
    static const char* name() { return "unsigned char"; }
    static const char* metaName() { return "uchar"; }
    static const char* tag() { return "unsignedchar"; }
    static void write(std::ostream& stream, unsigned char value) { stream << static_cast<unsigned int>(value); }
    static bool read(std::istream& stream, unsigned char& value)
    {
      unsigned int v = 0;
      const bool ok = ValueText::readNumber(stream, v) && v <= 255u;
      value = ok ? static_cast<unsigned char>(v) : 0;
      return ok;
    }
  };

  /// Vectors: the components in order, separated by one blank (the text form
  /// of Torvik/formats/StringUtilsT.hpp).
  template <typename V, typename N, int Count>
  struct VectorTextTraits
  {
    static constexpr bool hasText = true;
    static void write(std::ostream& stream, const V& value)
    {
      stream << Torvik::StringUtils::toString(value).toStdString();
    }
    static bool read(std::istream& stream, V& value)
    {
      N c[Count];
      const bool ok = ValueText::readNumbers(stream, c, Count);
      N* out = &value.x;
      for (int i = 0; i < Count; ++i)
        out[i] = c[i];
      return ok;
    }
  };

  template <>
  struct ValueTextTraits<Geomi::Vector2f> : VectorTextTraits<Geomi::Vector2f, float, 2>
  {
    static constexpr const char* name() { return "vector2:float"; }
    static const char* metaName() { return "Geomi::Vector2f"; }
    static constexpr const char* tag() { return "Vector2T"; }
  };

  template <>
  struct ValueTextTraits<Geomi::Vector3f> : VectorTextTraits<Geomi::Vector3f, float, 3>
  {
    static constexpr const char* name() { return "vector3:float"; }
    static const char* metaName() { return "Geomi::Vector3f"; }
    static constexpr const char* tag() { return "Vector3T"; }
  };

  template <>
  struct ValueTextTraits<Geomi::Vector4f> : VectorTextTraits<Geomi::Vector4f, float, 4>
  {
    static constexpr const char* name() { return "vector4:float"; }
    static const char* metaName() { return "Geomi::Vector4f"; }
    static constexpr const char* tag() { return "Vector4T"; }
  };

  /// Red, green, blue and alpha as stored, separated by one blank. Reading
  /// starts from (0, 0, 0, 1): components the text does not reach keep those.
  template <>
  struct ValueTextTraits<Torvik::ColorPMA>
  {
    static constexpr bool hasText = true;
    static constexpr const char* name() { return "color"; }
    static const char* metaName() { return "Torvik::ColorPMA"; }
    static constexpr const char* tag() { return "ColorPMA"; }
    static void write(std::ostream& stream, const Torvik::ColorPMA& value)
    {
      stream << Torvik::StringUtils::toString(value).toStdString();
    }
    static bool read(std::istream& stream, Torvik::ColorPMA& value)
    {
      float c[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      bool ok = true;
      for (int i = 0; i < 4 && ok; ++i)
      {
        float v = 0.0f;
        ok = static_cast<bool>(stream >> v);
        if (ok)
          c[i] = v;
      }
      value = Torvik::ColorPMA(c[0], c[1], c[2], c[3]);
      return ok;
    }
  };

  /// Texts are their own text form; they are not read through a stream.
  template <>
  struct ValueTextTraits<QString>
  {
    static constexpr bool hasText = true;
    static const char* name() { return "string"; }
    static const char* metaName() { return "QString"; }
    static const char* tag() { return "string"; }
  };

  /// A text with a number. In archives a pair is one element "QPair" holding
  /// a "string" and an "int" child (see AttributeContainer.hpp).
  template <>
  struct ValueTextTraits<QPair<QString, int>>
  {
    static constexpr bool hasText = true;
    static const char* name() { return "pair:string,int"; }
    static const char* metaName() { return "QPair<QString,int>"; }
    static const char* tag() { return "QPair"; }
  };

  /// Object pointers have no text form: containers of them are not written
  /// into archives element by element, and nothing is read back into them.
  template <typename T>
  struct ValueTextTraits<T*>
  {
    static constexpr bool hasText = false;
    static const char* name() { return "pointer"; }
    static const char* metaName() { return "pointer"; }
    static const char* tag() { return "pointer"; }
  };

  namespace ValueText
  {
    /// The text form of a value (C locale, default stream settings).
    template <typename T>
    QString toString(const T& value)
    {
      if constexpr (std::is_same_v<T, QString>)
      {
        return value;
      }
      else
      {
        std::ostringstream stream;
        stream.imbue(std::locale::classic());
        ValueTextTraits<T>::write(stream, value);
        return QString::fromStdString(stream.str());
      }
    }

    /// The value of a text form. The bytes up to the first zero byte are read;
    /// a component that cannot be extracted is 0, and so is every later one.
    /// `ok` (when given) tells whether every component was read.
    template <typename T>
    T fromString(const QByteArray& text, bool* ok = nullptr)
    {
      if constexpr (std::is_same_v<T, QString>)
      {
        if (ok)
          *ok = true;
        return QString::fromUtf8(text);
      }
      else
      {
        std::istringstream stream(std::string(text.constData()));
        stream.imbue(std::locale::classic());
        T value{};
        const bool read = ValueTextTraits<T>::read(stream, value);
        if (ok)
          *ok = read;
        return value;
      }
    }

    /// The name of a growable array type as it appears in type names:
    /// "std::vector<" or "QVector<", the element's meta name, ">".
    template <typename C>
    struct ArrayName;

    template <typename T>
    struct ArrayName<std::vector<T>>
    {
      static QByteArray name() { return QByteArray("std::vector<") + ValueTextTraits<T>::metaName() + '>'; }
    };

    template <typename T>
    struct ArrayName<QVector<T>>
    {
      static QByteArray name() { return QByteArray("QVector<") + ValueTextTraits<T>::metaName() + '>'; }
    };
  }
}
