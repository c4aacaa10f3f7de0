// Torvik/formats/CSVDocument.hpp - a table of text cells in a character-separated file.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <list>
#include <vector>

namespace Torvik
{
  /// Rows of text cells read from or written to a file whose cells are
  /// separated by a caller-chosen text, optionally in double quotes.
  ///
  /// Reading with `removeQuotes` understands quoted cells: a cell that
  /// begins with a double quote runs to the matching closing quote, may hold
  /// the separator and line breaks, and "" inside it stands for one quote.
  /// Writing quotes every cell that holds the separator or ends with the
  /// start of it, a quote, a line break or white space at its ends (with
  /// `addQuotes` every cell), so what is written reads back the same with
  /// `removeQuotes`. Separators are UTF-8 texts, in reading and in writing.
  class CSVDocument
  {
  public:
    using Row = std::vector<QString>;
    using Rows = std::list<Row>;

    /// Reads the whole file as UTF-8 and parses it as `loadFromString` does.
    /// An unreadable file counts as empty contents.
    int load(const QString& filename, const char* separator, bool removeQuotes);
    /// Replaces the rows with those of `contents`. Returns the number of
    /// rows, or -1 (logged) for empty contents.
    int loadFromString(const QString& contents, const char* separator, bool removeQuotes);
    /// Replaces `filename` with the rows as UTF-8 text, one line per row.
    /// The file is written through a temporary file beside it: false (logged)
    /// when any step fails, and the old file then stays whole.
    bool save(const QString& filename, const char* separator, bool addQuotes) const;

    uint32_t rowCount() const { return static_cast<uint32_t>(m_rows.size()); }
    /// The row at `index`, or null when there is none.
    Row* row(unsigned index);
    const Row* row(unsigned index) const;
    /// Adds an empty row at the end and returns it for filling.
    Row* appendRow();
    /// The first row whose cell at `column` equals `key`, or null.
    Row* findRow(const QString& key, unsigned column);
    /// The index of the first cell of row `rowIndex` that equals `key`, or -1.
    int findColumnOnRow(const QString& key, unsigned rowIndex) const;
    void clear() { m_rows.clear(); }

    Rows::iterator begin() { return m_rows.begin(); }
    Rows::iterator end() { return m_rows.end(); }
    Rows::const_iterator begin() const { return m_rows.begin(); }
    Rows::const_iterator end() const { return m_rows.end(); }

  private:
    // A list keeps the rows handed out by appendRow valid while more are added.
    Rows m_rows;
  };
}
