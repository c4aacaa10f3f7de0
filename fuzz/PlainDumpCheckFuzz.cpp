// PlainDumpCheckFuzz.cpp - libFuzzer target over the restore's dump check
// (Tandel::PlainDumpCheck): the first byte picks where the text is cut in
// two; fed whole, in those two parts and one byte at a time, the check must
// give the same answer and the same refusal, a text with a psql backslash
// command outside its quotes never passes, and a statement of a form that
// pg_dump never writes never passes after a text that did.
#include "FuzzSupport.hpp"

#include <Tandel/backup/PlainDumpCheck.hpp>

#include <QtCore/QString>

namespace
{
  const char* const TARGET = "PlainDumpCheckFuzz";

  struct Outcome
  {
    bool passed;
    QString error;
    bool operator==(const Outcome& other) const { return passed == other.passed && error == other.error; }
  };

  Outcome check(const QByteArray& text, const QList<qsizetype>& cuts)
  {
    Tandel::PlainDumpCheck checker;
    qsizetype from = 0;
    bool passed = true;
    for (qsizetype cut : cuts)
    {
      passed = checker.feed(text.constData() + from, cut - from) && passed;
      from = cut;
    }
    passed = checker.feed(text.constData() + from, text.size() - from) && passed;
    passed = checker.finish() && passed;
    return {passed, checker.error()};
  }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const QByteArray text = ZorvFuzz::bytesOf(data + 1, size - 1);
  const qsizetype cut = text.isEmpty() ? 0 : qsizetype(data[0]) * text.size() / 256;
  const Outcome whole = check(text, {});
  const Outcome split = check(text, {cut});
  QList<qsizetype> every;
  for (qsizetype i = 1; i < text.size(); ++i)
    every << i;
  const Outcome bytewise = check(text, every);
  if (!(whole == split) || !(whole == bytewise))
    ZorvFuzz::finding(TARGET, QStringLiteral("the answer depends on the split at %1: \"%2\" / \"%3\" / \"%4\"")
                                .arg(cut)
                                .arg(whole.error, split.error, bytewise.error));
  if (whole.passed != whole.error.isEmpty())
    ZorvFuzz::finding(TARGET,
                      QStringLiteral("a pass with an error, or a refusal without one: \"%1\"").arg(whole.error));
  // A backslash at the start of a text is psql's command unless it is
  // pg_dump's \restrict or \unrestrict line.
  if (whole.passed && text.startsWith('\\') && !text.startsWith("\\restrict ") && !text.startsWith("\\unrestrict "))
    ZorvFuzz::finding(TARGET, QStringLiteral("a leading psql command passed"));
  // Whatever passed ends where a new statement can start once a newline
  // and a semicolon end what is open; a DO statement there, which pg_dump
  // never writes, is refused.
  if (whole.passed && check(text + "\n;DO $$x$$;\n", {}).passed)
    ZorvFuzz::finding(TARGET, QStringLiteral("a DO statement after a passing text passed"));
  return 0;
}
