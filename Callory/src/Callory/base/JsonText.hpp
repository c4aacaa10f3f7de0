// Callory/base/JsonText.hpp - pieces of compact JSON text written straight
// into a string, byte for byte as QJsonDocument writes the same values, for
// the answers that are written without building a QJsonObject (item and
// canvas lists).
#pragma once

#include <QtCore/QtGlobal>

#include <string>

class QChar;
class QString;

namespace Callory
{
  namespace JsonText
  {
    /// Appends JSON string contents (no quotes) of UTF-16 text as
    /// QJsonDocument writes them: '"', '\\' and the control characters below
    /// 0x20 escaped (\b \f \n \r \t, the others as \u00xx with lowercase
    /// digits), everything else as UTF-8, and a surrogate that is not part of
    /// a pair as \uxxxx.
    void appendEscaped(std::string& out, const QChar* text, qsizetype length);
    /// The JSON string of `text`, quotes included.
    void appendString(std::string& out, const QString& text);
    /// The decimal digits of `value`; QJsonDocument writes a number this way
    /// when it is whole and below 2^53 in magnitude.
    void appendInteger(std::string& out, long long value);
  } // namespace JsonText
} // namespace Callory
