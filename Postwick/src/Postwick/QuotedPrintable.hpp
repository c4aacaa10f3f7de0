// Postwick/QuotedPrintable.hpp - the quoted-printable byte encoding.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class QuotedPrintable : public QObject
{
  Q_OBJECT

public:
  /// Printable ASCII but "=", and the space, stay as they are; every other
  /// byte becomes "=" and two upper-case hexadecimal digits. No line breaks.
  [[nodiscard]] static QString encode(const QByteArray& input);
  /// "=" and two upper-case hexadecimal digits become that byte; any other
  /// character (also a cut or malformed escape) becomes its Latin-1 byte ("?"
  /// for one beyond Latin-1), so
  /// the result never depends on bytes outside the text.
  [[nodiscard]] static QByteArray decode(const QString& input);

private:
  QuotedPrintable() = delete;
};
