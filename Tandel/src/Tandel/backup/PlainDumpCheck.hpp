// Tandel/backup/PlainDumpCheck.hpp - the check a plain-format SQL dump passes
// before psql replays it: no psql meta-command beyond those pg_dump writes,
// and only the SQL statement forms pg_dump writes for this system's schema.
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
//
// Plain SQL can start a program, read and write files on the database host
// or run code too, where the restoring role may: COPY ... PROGRAM, COPY to or
// from a file, DO, functions and languages, the server's file functions. So
// each statement must also have a form that pg_dump writes for this
// system's schema, checked when its end is read (before psql has it whole):
//   - SET of a setting of pg_dump's header, the client encoding a server one;
//   - SELECT only pg_catalog.set_config('search_path', '', ...) and
//     pg_catalog.setval('sequence', value, called);
//   - COPY only as "COPY schema.table (columns) FROM stdin", into no system
//     schema;
//   - CREATE SCHEMA, CREATE TYPE (composite or enum), CREATE TABLE, CREATE
//     SEQUENCE, CREATE [UNIQUE] INDEX, ALTER TABLE, ALTER SEQUENCE and
//     COMMENT ON; in them no function is called but now() and nextval();
//   - no other statement (no DO, CREATE FUNCTION, CREATE EXTENSION, CREATE
//     LANGUAGE, INSERT ...), and no SQL text that names a server file
//     function (pg_read_file, pg_ls_dir, lo_import, lo_export, ...).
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
