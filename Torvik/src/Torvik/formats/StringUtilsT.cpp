/*
 * Converts values to text and back through two small stream wrappers, one for each direction.
 * Writing flattens a value into a plain array of numbers and streams them with separators; reading
 * fills such an array with start values, lets the parsed numbers replace them from the front, and
 * builds the value from the result. Matrices skip the copy and work directly on their element
 * array. The specialisations at the end only select the helper, the element type and the count.
 * Every call creates its own stream, so no state is shared between calls.
 */
#include <Torvik/formats/StringUtilsT.hpp>

#include <Geomi/Matrix2T.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/text/NumberText.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

namespace Torvik::StringUtils
{
  namespace
  {
    // A stream with the default settings in the classic locale.
    struct Out
    {
      // A new stream takes the global locale, which could group digits or change the decimal sign;
      // the classic locale must be set before anything is written.
      Out() { stream.imbue(std::locale::classic()); }
      QString text() const { return QString::fromStdString(stream.str()); }

      template <typename N>
      void number(N value)
      {
        // Floats are widened so that the general notation applies to them as
        // to doubles.
        if constexpr (std::is_floating_point_v<N>)
          stream << NumberText::general(static_cast<double>(value));
        else
          stream << value;
      }

      // The separator goes in front of every element except the first, so a list of any length
      // ends without one.
      template <typename N>
      void numbers(const N* values, int count, char separator = ' ')
      {
        for (int i = 0; i < count; ++i)
        {
          if (i)
            stream << separator;
          number(values[i]);
        }
      }

      std::ostringstream stream;
    };

    // Meant for one pass over one text: after a failed extraction the stream stays in its failed
    // state and yields nothing more.
    struct In
    {
      // The bytes are copied into the stream, so `text` need not outlive this object. The size
      // bounds the search for a zero byte.
      explicit In(const QByteArray& text)
        // The text ends at its first zero byte.
        : stream(std::string(text.constData(), strnlen(text.constData(), size_t(text.size()))))
      {
        stream.imbue(std::locale::classic());
      }

      /// Extracts up to `count` numbers into `out`, stopping at the first that
      /// fails; the components from there on keep what `out` held.
      template <typename N>
      void numbers(N* out, int count)
      {
        for (int i = 0; i < count; ++i)
        {
          // Extraction goes through a temporary because a failing `>>` also writes to its target,
          // 0 for unreadable text or a limit value on overflow, which would destroy the start
          // value. Reading "1.5 2" as two ints takes 1, fails at ".5" and leaves the second
          // component at its start value.
          N v{};
          if (!(stream >> v))
            return;
          out[i] = v;
        }
      }

      std::istringstream stream;
    };

    // The `components` overloads fix the order of the numbers in the text, and the `assign`
    // overloads take them back in the same order; change both together, or stored text is read
    // into the wrong components.
    template <typename N>
    void components(const Geomi::Vector2T<N>& v, N* c)
    {
      c[0] = v.x;
      c[1] = v.y;
    }
    template <typename N>
    void components(const Geomi::Vector3T<N>& v, N* c)
    {
      c[0] = v.x;
      c[1] = v.y;
      c[2] = v.z;
    }
    template <typename N>
    void components(const Geomi::Vector4T<N>& v, N* c)
    {
      c[0] = v.x;
      c[1] = v.y;
      c[2] = v.z;
      c[3] = v.w;
    }
    // A rectangle is written as its two corners, low before high, not as a position and a size.
    template <typename N>
    void components(const Geomi::RectT<N>& r, N* c)
    {
      c[0] = r.low.x;
      c[1] = r.low.y;
      c[2] = r.high.x;
      c[3] = r.high.y;
    }

    template <typename N>
    void assign(Geomi::Vector2T<N>& v, const N* c)
    {
      v = Geomi::Vector2T<N>(c[0], c[1]);
    }
    template <typename N>
    void assign(Geomi::Vector3T<N>& v, const N* c)
    {
      v = Geomi::Vector3T<N>(c[0], c[1], c[2]);
    }
    template <typename N>
    void assign(Geomi::Vector4T<N>& v, const N* c)
    {
      v = Geomi::Vector4T<N>(c[0], c[1], c[2], c[3]);
    }
    template <typename N>
    void assign(Geomi::RectT<N>& r, const N* c)
    {
      r = Geomi::RectT<N>(c[0], c[1], c[2], c[3]);
    }

    template <typename T, typename N, int Count>
    QString componentsText(const T& value)
    {
      // Count has to equal the number of elements the chosen `components` overload writes, since
      // that overload does not know the size of the array.
      N c[Count];
      components(value, c);
      Out out;
      out.numbers(c, Count);
      return out.text();
    }

    template <typename T, typename N, int Count>
    T componentsValue(const QByteArray& text)
    {
      // The zeros are the start values: "1 2" read as a vector of three gives (1, 2, 0).
      N c[Count] = {};
      In(text).numbers(c, Count);
      T value;
      assign(value, c);
      return value;
    }

    template <typename M, int Dim>
    QString matrixText(const M& value)
    {
      Out out;
      for (int row = 0; row < Dim; ++row)
      {
        if (row)
          out.stream << '\n';
        // The elements lie row after row in one flat array, so row r starts at r * Dim. A 2 by 2
        // identity becomes "1 0", a line feed and "0 1".
        out.numbers(value.m + row * Dim, Dim);
      }
      return out.text();
    }

    template <typename M, int Dim>
    M matrixValue(const QByteArray& text)
    {
      M value;
      // Cleared explicitly, so that elements the text does not reach are 0 whatever the default
      // constructor leaves in them.
      for (float& element : value.m)
        element = 0.0f;
      // The line feeds between rows count as white space, so all rows are read in a single run.
      In(text).numbers(value.m, Dim * Dim);
      return value;
    }

    template <typename C>
    QString colorText(const C& value)
    {
      const float c[4] = {value.red(), value.green(), value.blue(), value.alpha()};
      Out out;
      out.numbers(c, 4);
      return out.text();
    }

    template <typename C>
    C colorValue(const QByteArray& text)
    {
      // Alpha starts at 1, so a text with only three numbers gives an opaque colour.
      float c[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      In(text).numbers(c, 4);
      // The arguments are floats, which selects the constructor that stores them unchanged; for
      // Color, the one taking bytes would divide by 255.
      return C(c[0], c[1], c[2], c[3]);
    }

    template <typename N>
    QString numberText(N value)
    {
      Out out;
      out.number(value);
      return out.text();
    }
  }

  // Numbers.
  template <>
  QString toString(const int& value)
  {
    return numberText(value);
  }
  template <>
  QString toString(const unsigned int& value)
  {
    return numberText(value);
  }
  template <>
  QString toString(const int64_t& value)
  {
    return numberText(value);
  }
  template <>
  QString toString(const uint64_t& value)
  {
    return numberText(value);
  }
  // Six significant digits hide the digits that widening adds, so 0.1f is written as 0.1. They
  // also limit what a text can carry: 1234567 becomes 1.23457e+06, and reading that back gives
  // 1234570.
  template <>
  QString toString(const float& value)
  {
    return numberText(value);
  }
  template <>
  QString toString(const double& value)
  {
    return numberText(value);
  }

  // Vectors and rectangles.
#define TORVIK_COMPONENT_FORM(Type, N, Count)                                                                          \
  template <>                                                                                                          \
  QString toString(const Type& value)                                                                                  \
  {                                                                                                                    \
    return componentsText<Type, N, Count>(value);                                                                      \
  }                                                                                                                    \
  template <>                                                                                                          \
  Type fromString(const QByteArray& text)                                                                              \
  {                                                                                                                    \
    return componentsValue<Type, N, Count>(text);                                                                      \
  }
  // Each line defines both directions for one type. The element type must be that of the value,
  // because the overloads deduce it from the value and the array together.
  TORVIK_COMPONENT_FORM(Geomi::Vector2i, int, 2)
  TORVIK_COMPONENT_FORM(Geomi::Vector2f, float, 2)
  TORVIK_COMPONENT_FORM(Geomi::Vector3i, int, 3)
  TORVIK_COMPONENT_FORM(Geomi::Vector3f, float, 3)
  TORVIK_COMPONENT_FORM(Geomi::Vector4i, int, 4)
  TORVIK_COMPONENT_FORM(Geomi::Vector4f, float, 4)
  TORVIK_COMPONENT_FORM(Geomi::Recti, int, 4)
  TORVIK_COMPONENT_FORM(Geomi::Rectf, float, 4)
  TORVIK_COMPONENT_FORM(Geomi::Rectd, double, 4)
#undef TORVIK_COMPONENT_FORM

  // Matrices, row by row.
  template <>
  QString toString(const Geomi::Matrix2f& value)
  {
    return matrixText<Geomi::Matrix2f, 2>(value);
  }
  template <>
  QString toString(const Geomi::Matrix3f& value)
  {
    return matrixText<Geomi::Matrix3f, 3>(value);
  }
  template <>
  QString toString(const Geomi::Matrix4f& value)
  {
    return matrixText<Geomi::Matrix4f, 4>(value);
  }
  template <>
  Geomi::Matrix2f fromString(const QByteArray& text)
  {
    return matrixValue<Geomi::Matrix2f, 2>(text);
  }
  template <>
  Geomi::Matrix3f fromString(const QByteArray& text)
  {
    return matrixValue<Geomi::Matrix3f, 3>(text);
  }
  template <>
  Geomi::Matrix4f fromString(const QByteArray& text)
  {
    return matrixValue<Geomi::Matrix4f, 4>(text);
  }

  // Colours, as stored (a premultiplied colour is not unscaled).
  template <>
  QString toString(const Torvik::Color& value)
  {
    return colorText(value);
  }
  template <>
  QString toString(const Torvik::ColorPMA& value)
  {
    return colorText(value);
  }
  // Expects plain numbers, not the forms `Color::set` parses: "#ff0000" already fails at its first
  // character and gives (0, 0, 0, 1).
  template <>
  Torvik::Color fromString(const QByteArray& text)
  {
    return colorValue<Torvik::Color>(text);
  }
  template <>
  Torvik::ColorPMA fromString(const QByteArray& text)
  {
    return colorValue<Torvik::ColorPMA>(text);
  }

  // Time stamps: the raw 64-bit value.
  template <>
  QString toString(const Torvik::TimeStamp& value)
  {
    return numberText(value.value());
  }
  template <>
  Torvik::TimeStamp fromString(const QByteArray& text)
  {
    // Stays 0 when the text holds no number. Extraction is for an integer, so "12.7" gives 12.
    int64_t raw = 0;
    In(text).numbers(&raw, 1);
    return Torvik::TimeStamp(raw);
  }
}
