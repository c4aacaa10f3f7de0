// Tandel/backup/PlainDumpCheck.hpp - the check a plain-format SQL dump passes
// before psql replays it: no psql meta-command beyond those pg_dump writes.
//
// psql runs a backslash command wherever its own lexer finds one outside
// quotes and comments: "\!" starts a shell, "\o" and "\copy" write files, "\i"
// reads them. The check follows the text as psql reads it (quoted strings,
// quoted names, dollar-quoted bodies, comments, statements, the data lines of
// each COPY ... FROM stdin up to its "\." line) and refuses:
//   - every backslash command except a line "\restrict KEY" or
//     "\unrestrict KEY" (written by pg_dump itself);
//   - whatever could make psql's reading differ from this one: a quote
//     directly after a backslash inside a quoted string (read differently by
//     psql when standard_conforming_strings is off), a byte outside ASCII in
//     SQL text (a multibyte client encoding can swallow the byte after it),
//     a NUL byte, a semicolon inside brackets, a top-level BEGIN (psql holds
//     the statement open until its END), psql variables (":name"), a "$"
//     after a number or parameter, and text after a COPY ... FROM stdin
//     statement on its line.
// Byte values outside ASCII are fine in COPY data and in "--" comments.
#pragma once

#include <QtCore/QtGlobal>

#include <memory>

class QString;

namespace Tandel
{
  class PlainDumpCheck
  {
  public:
    PlainDumpCheck();
    ~PlainDumpCheck();
    PlainDumpCheck(const PlainDumpCheck&) = delete;
    PlainDumpCheck& operator=(const PlainDumpCheck&) = delete;

    /// Reads the next bytes of the dump, split anywhere. False once the text
    /// is refused; later calls change nothing.
    bool feed(const char* data, qsizetype size);
    /// The end of the dump: false when it ends inside a string, a comment, a
    /// dollar-quoted body or a COPY block, or when the text was refused.
    bool finish();
    /// Why the text was refused: "line N: ..."; empty while it passes.
    [[nodiscard]] QString error() const;
    /// The number of complete lines read so far.
    [[nodiscard]] qint64 lines() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
