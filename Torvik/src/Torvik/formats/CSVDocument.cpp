// Torvik/formats/CSVDocument.cpp - parsing and writing character-separated tables.
#include <Torvik/formats/CSVDocument.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

namespace Torvik
{
  namespace
  {
    const QChar quote = QLatin1Char('"');

    /// The plain rule for an unquoted cell: drop one leading and one
    /// trailing quote when asked (cells of one character keep theirs), then
    /// trim white space.
    QString plainCell(QString cell, bool removeQuotes)
    {
      if (removeQuotes && cell.size() > 1)
      {
        if (cell.startsWith(quote))
          cell.remove(0, 1);
        if (cell.endsWith(quote))
          cell.chop(1);
      }
      return cell.trimmed();
    }

    /// Splits `contents` into rows of cells, keeping quoted cells whole.
    ///
    /// A cell whose first non-blank character is a quote is read up to the
    /// quote that closes it ("" inside stands for one quote); the separator and
    /// line feeds inside it are part of the text, which is kept exactly. What
    /// follows the closing quote up to the next separator or line end must be
    /// white space; otherwise, and for a quote that is never closed, the cell
    /// is taken by the plain rule, so malformed input loses nothing.
    std::list<CSVDocument::Row> splitQuoted(const QString& contents, const QString& separator)
    {
      std::list<CSVDocument::Row> rows;
      CSVDocument::Row row;
      const int n = contents.size();
      int pos = 0;

      const QStringView view(contents);
      auto separatorAt = [&](int at) { return !separator.isEmpty() && view.mid(at, separator.size()) == separator; };
      // The next line feed at or after `pos`, kept between cells so that a
      // long line is searched once, not once per cell.
      int nextLineFeed = -2;
      auto lineFeedFrom = [&](int from) {
        if (nextLineFeed != -1 && nextLineFeed < from)
          nextLineFeed = contents.indexOf(QLatin1Char('\n'), from);
        return nextLineFeed < 0 ? n : nextLineFeed;
      };
      // Where the unquoted cell from `from` ends: the next separator, the
      // next line feed or the end, whichever comes first.
      auto cellEnd = [&](int from) {
        const int lf = lineFeedFrom(from);
        const int sep = separator.isEmpty() ? -1 : contents.indexOf(separator, from);
        return (sep >= 0 && sep < lf) ? sep : lf;
      };
      auto isBlank = [&](int at) {
        return contents[at] != QLatin1Char('\n') && contents[at].isSpace() && !separatorAt(at);
      };

      for (;;)
      {
        int start = pos;
        while (start < n && isBlank(start))
          ++start;
        bool quoted = false;
        int end = 0;
        QString text;
        if (start < n && contents[start] == quote)
        {
          // Read the quoted text.
          int i = start + 1;
          bool closed = false;
          while (i < n)
          {
            if (contents[i] == quote)
            {
              if (i + 1 < n && contents[i + 1] == quote)
              {
                text += quote;
                i += 2;
                continue;
              }
              closed = true;
              ++i;
              break;
            }
            text += contents[i++];
          }
          if (closed)
          {
            int after = i;
            while (after < n && isBlank(after))
              ++after;
            const bool atBoundary = after == n || contents[after] == QLatin1Char('\n') || separatorAt(after);
            if (atBoundary)
            {
              quoted = true;
              end = after;
            }
          }
        }
        if (!quoted)
        {
          end = cellEnd(pos);
          text = plainCell(contents.mid(pos, end - pos), true);
        }
        row.push_back(text);
        if (end >= n)
        {
          rows.push_back(std::move(row));
          return rows;
        }
        if (contents[end] == QLatin1Char('\n'))
        {
          rows.push_back(std::move(row));
          row = CSVDocument::Row();
          pos = end + 1;
        }
        else
        {
          pos = end + separator.size();
        }
      }
    }

    bool needsQuotes(const QString& cell, const QString& separator)
    {
      if (cell.isEmpty())
        return false;
      // The reader ends a bare cell at the first separator it finds. Besides
      // one inside the cell, a separator of several characters can also
      // begin within the cell's end and run on into the separator written
      // after it ("a|" before "||"), so the cell is searched together with
      // the separator that follows it.
      if (!separator.isEmpty() && (cell + separator).indexOf(separator) < cell.size())
        return true;
      if (cell.contains(quote) || cell.contains(QLatin1Char('\n')) || cell.contains(QLatin1Char('\r')))
        return true;
      return cell.front().isSpace() || cell.back().isSpace();
    }

    QString quoted(QString cell)
    {
      cell.replace(quote, QStringLiteral("\"\""));
      return quote + cell + quote;
    }
  }

  int CSVDocument::load(const QString& filename, const char* separator, bool removeQuotes)
  {
    return loadFromString(QString::fromUtf8(FileUtils::loadTextFile(filename)), separator, removeQuotes);
  }

  int CSVDocument::loadFromString(const QString& contents, const char* separator, bool removeQuotes)
  {
    m_rows.clear();
    if (contents.isEmpty())
    {
      Trace::error("CSVParser::loadFromString # Empty contents");
      return -1;
    }
    const QString sep = QString::fromUtf8(separator ? separator : "");

    if (removeQuotes)
    {
      m_rows = splitQuoted(contents, sep);
      return static_cast<int>(m_rows.size());
    }

    const QStringList lines = contents.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString& line : lines)
    {
      Row row;
      const QStringList cells =
        sep.isEmpty() ? QStringList{line} : line.split(sep, Qt::KeepEmptyParts, Qt::CaseSensitive);
      row.reserve(static_cast<size_t>(cells.size()));
      for (const QString& cell : cells)
        row.push_back(plainCell(cell, false));
      m_rows.push_back(std::move(row));
    }
    return static_cast<int>(m_rows.size());
  }

  bool CSVDocument::save(const QString& filename, const char* separator, bool addQuotes) const
  {
    // Decoded as `loadFromString` decodes it, so that a separator outside
    // ASCII is written as the text the reader looks for.
    const QString sep = QString::fromUtf8(separator ? separator : "");
    QString text;
    for (const Row& row : m_rows)
    {
      bool first = true;
      for (const QString& cell : row)
      {
        if (!first)
          text += sep;
        first = false;
        text += (addQuotes || needsQuotes(cell, sep)) ? quoted(cell) : cell;
      }
      text += QLatin1Char('\n');
    }

    const auto written = FileReplace::replaceFile(filename, text.toUtf8(), FileReplace::NewFileAccess::Default);
    if (written)
      return true;
    Trace::error("CSVDocument::save # Failed to write %s: %s", filename.toUtf8().constData(),
                 written.error().reason.toUtf8().constData());
    return false;
  }

  CSVDocument::Row* CSVDocument::row(unsigned index)
  {
    if (index >= m_rows.size())
      return nullptr;
    return &*std::next(m_rows.begin(), index);
  }

  const CSVDocument::Row* CSVDocument::row(unsigned index) const
  {
    if (index >= m_rows.size())
      return nullptr;
    return &*std::next(m_rows.begin(), index);
  }

  CSVDocument::Row* CSVDocument::appendRow()
  {
    m_rows.emplace_back();
    return &m_rows.back();
  }

  CSVDocument::Row* CSVDocument::findRow(const QString& key, unsigned column)
  {
    for (Row& r : m_rows)
      if (column < r.size() && r[column] == key)
        return &r;
    return nullptr;
  }

  int CSVDocument::findColumnOnRow(const QString& key, unsigned rowIndex) const
  {
    const Row* r = row(rowIndex);
    if (!r)
      return -1;
    for (size_t i = 0; i < r->size(); ++i)
      if ((*r)[i] == key)
        return static_cast<int>(i);
    return -1;
  }
}
