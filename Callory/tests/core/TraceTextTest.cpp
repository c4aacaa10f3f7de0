// TraceTextTest.cpp - request texts as the trace lines show them: control
// characters escaped, the values of "token" and "password" query parameters
// blanked (whatever their case or percent-encoding), all else unchanged.
#include <Callory/core/TraceText.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

namespace
{
  struct TraceTextRow
  {
    const char* name;
    QString input;
    QByteArray shown;
  };
} // namespace

// Each control character becomes an escape of its code; other text, UTF-8
// included, stays.
TEST(TraceText, EscapesControlCharacters)
{
  const TraceTextRow rows[] = {
    {"plain", QStringLiteral("canvas-1"), "canvas-1"},
    {"empty", QString(), ""},
    {"newline", QStringLiteral("a\nb"), "a\\x0ab"},
    {"carriage return and tab", QStringLiteral("a\r\tb"), "a\\x0d\\x09b"},
    {"escape sequence", QStringLiteral("\x1b[31mred"), "\\x1b[31mred"},
    {"NUL", QString(QChar(0)) + QStringLiteral("x"), "\\x00x"},
    {"DEL", QStringLiteral("a\x7f"), "a\\x7f"},
    {"C1 next line", QString(QChar(0x85)), "\\x85"},
    {"line separator", QString(QChar(0x2028)) + QString(QChar(0x2029)), "\\u2028\\u2029"},
    {"backslash kept", QStringLiteral("a\\x0ab"), "a\\x0ab"},
    {"UTF-8 kept", QString::fromUtf8("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"),
     "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
  };
  for (const TraceTextRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Callory::traceText(row.input), row.shown);
  }
}

// A query keeps its pairs in order; a "token" or "password" pair keeps its
// name and loses its value.
TEST(TraceText, BlanksSecretQueryValues)
{
  const TraceTextRow rows[] = {
    {"reset token first", QStringLiteral("token=SECRET&x=1"), "token=&x=1"},
    {"token later", QStringLiteral("x=1&token=SECRET&action=validate_reset_token"),
     "x=1&token=&action=validate_reset_token"},
    {"password", QStringLiteral("email=a@b.c&password=hunter2"), "email=a@b.c&password="},
    {"any case", QStringLiteral("Token=S1&PASSWORD=S2"), "Token=&PASSWORD="},
    {"percent-encoded name", QStringLiteral("%74oken=S1&pass%77ord=S2&%54%4F%4B%45%4E=S3"),
     "%74oken=&pass%77ord=&%54%4F%4B%45%4E="},
    {"value with equals", QStringLiteral("token=a=b"), "token="},
    {"empty pairs kept", QStringLiteral("a=1&&token=S"), "a=1&&token="},
    {"name only", QStringLiteral("token&password"), "token&password"},
    {"other names kept", QStringLiteral("tokens=1&my_token=2&password_hint=3"), "tokens=1&my_token=2&password_hint=3"},
    {"secret in a value kept", QStringLiteral("name=token"), "name=token"},
    {"newline in a value", QStringLiteral("note=a\nb&password=pw\nx"), "note=a\\x0ab&password="},
    {"newline in a name", QStringLiteral("a\nb=1"), "a\\x0ab=1"},
    {"empty", QString(), ""},
  };
  for (const TraceTextRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Callory::loggedQuery(row.input), row.shown);
  }
}
