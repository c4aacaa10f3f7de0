// Torvik/io/IniFile.cpp - INI documents kept line by line.
#include <Torvik/io/IniFile.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVector>

#include <cerrno>
#include <deque>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace Torvik
{
  namespace
  {
    struct Line
    {
      /// 1-based number in the parsed data; 0 for lines created later.
      int lineNumber = 0;
      /// The raw bytes, terminator included.
      QByteArray text;
    };

    using Lines = std::list<Line>;
    using LinePos = Lines::iterator;

    struct Value
    {
      /// The key name as written on its line, trimmed.
      QString name;
      QString value;
      /// The line begins with ";".
      bool disabled = false;
      LinePos line;
    };

    struct Block
    {
      /// The header line of this occurrence of the section.
      LinePos first;
      /// The line after the block: the next header, or the end of the list.
      LinePos end;
    };

    struct Section
    {
      /// As first written, trimmed; empty for the global section.
      QString name;
      QByteArray lowerName;
      QVector<Block> blocks;
      /// Lower-cased key name (UTF-8) to its lines in file order.
      QHash<QByteArray, QVector<Value>> values;
    };

    QByteArray lowerKey(const QString& name) { return name.toLower().toUtf8(); }

    // "section/name" → (section, name); a key without "/" is in the global section.
    std::pair<QString, QString> splitKey(const QString& key)
    {
      const qsizetype slash = key.indexOf(QLatin1Char('/'));
      if (slash < 0)
        return {QString(), key};
      return {key.left(slash), key.mid(slash + 1)};
    }

    bool hasLineBreak(const QString& text)
    {
      return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    }

    // Why a key name would not read back as written, or null when it would:
    // the reader trims names, takes a line starting with ";" as a disabled
    // key, and other readers of the format take "#" as a comment.
    const char* unreadableKeyName(const QString& name)
    {
      if (hasLineBreak(name) || name.contains(QLatin1Char('=')))
        return "a key name must not hold a line break or '='";
      if (name.isEmpty())
        return "a key name must not be empty";
      if (name.trimmed() != name)
        return "a key name must not begin or end with blanks";
      if (name.startsWith(QLatin1Char(';')) || name.startsWith(QLatin1Char('#')))
        return "a key name must not begin with ';' or '#'";
      return nullptr;
    }

    bool isHexDigit(QChar c)
    {
      const char16_t u = c.unicode();
      return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    }

    // Decodes the trimmed text after "=". Throws std::runtime_error with the
    // reason for a malformed value.
    QString unquoteValue(const QString& text)
    {
      QString out;
      out.reserve(text.size());
      const qsizetype size = text.size();
      qsizetype i = 0;
      const bool quoted = size > 0 && text.at(0) == QLatin1Char('"');
      if (quoted)
        i = 1;

      for (; i < size; ++i)
      {
        const QChar c = text.at(i);
        if (quoted && c == QLatin1Char('"') && i == size - 1)
          return out;
        if (c != QLatin1Char('\\'))
        {
          out += c;
          continue;
        }
        if (i + 1 >= size)
          throw std::runtime_error("Unexpected escape character (\\) at the end of the line");
        const QChar next = text.at(++i);
        switch (next.unicode())
        {
        case '"':
        case '#':
        case '\'':
        case ':':
        case ';':
        case '=':
        case '\\':
          out += next;
          break;
        case 'a':
          out += QChar(7);
          break;
        case 'b':
          out += QChar(8);
          break;
        case 't':
          out += QChar(9);
          break;
        case 'r':
          out += QChar(13);
          break;
        case 'n':
          out += QChar(10);
          break;
        case 'x':
          // With fewer than four characters after the x, the backslash and
          // the x are dropped and what follows is read as usual.
          if (i + 4 < size)
          {
            const QString digits = text.mid(i + 1, 4);
            bool ok = true;
            for (QChar d : digits)
              ok = ok && isHexDigit(d);
            if (!ok)
              throw std::runtime_error(
                "Failed to parse unicode escape sequence, expected \\x???? with four hex characters");
            out += QChar(static_cast<char16_t>(digits.toUInt(nullptr, 16)));
            i += 4;
          }
          break;
        default:
          throw std::runtime_error(
            "Unknown escape character. Notice that backslash (\\) needs to be escaped (\\\\) in ini files");
        }
      }
      if (quoted)
        throw std::runtime_error("Missing double quote character (\") at the end of the line");
      return out;
    }
  }

  class IniFile::D
  {
  public:
    D() = default;
    D(const D& other);

    Section* findSection(const QString& name);
    const Section* findSection(const QString& name) const;
    Section& globalSection();
    Section& addSectionAtEnd(const QString& name);
    QByteArray keyLine(const QString& name, const QString& value) const;
    void interpretLine(LinePos line, Section*& current, const QString& sourceName);

    QByteArray newline = QByteArrayLiteral("\r\n");
    QRegularExpression sectionPattern{QStringLiteral("^\\s*\\[(.+)\\]\\s*$")};
    QRegularExpression keyPattern{QStringLiteral("^\\s*(;?)\\s*([^=]+)=(.*)$")};
    Lines lines;
    // A deque keeps each section in place while others are appended, so the
    // parser's current-section pointer stays valid.
    std::deque<Section> sections;
  };

  IniFile::D::D(const D& other) : newline(other.newline), lines(other.lines)
  {
    // Block and value positions refer to lines of `other`; walk both lists in
    // step to translate them into positions in the copy.
    std::unordered_map<const Line*, LinePos> translate;
    translate.reserve(lines.size());
    auto mine = lines.begin();
    for (auto theirs = other.lines.begin(); theirs != other.lines.end(); ++theirs, ++mine)
      translate.emplace(&*theirs, mine);
    auto map = [&](Lines::const_iterator pos) { return pos == other.lines.end() ? lines.end() : translate.at(&*pos); };

    sections = other.sections;
    for (Section& section : sections)
    {
      for (Block& block : section.blocks)
      {
        block.first = map(block.first);
        block.end = map(block.end);
      }
      for (auto it = section.values.begin(); it != section.values.end(); ++it)
      {
        for (Value& value : it.value())
          value.line = map(value.line);
      }
    }
  }

  const Section* IniFile::D::findSection(const QString& name) const
  {
    const QByteArray lower = lowerKey(name);
    for (const Section& section : sections)
    {
      if (section.lowerName == lower)
        return &section;
    }
    return nullptr;
  }

  Section* IniFile::D::findSection(const QString& name)
  {
    return const_cast<Section*>(std::as_const(*this).findSection(name));
  }

  // The section of keys without a section. When created it gets two empty
  // lines (which write nothing) at the very start of the document; keys added
  // to it go between them, so at the top of the file.
  Section& IniFile::D::globalSection()
  {
    if (Section* existing = findSection(QString()))
      return *existing;
    const LinePos second = lines.insert(lines.begin(), Line());
    const LinePos first = lines.insert(second, Line());
    Section section;
    section.blocks.push_back(Block{first, second});
    sections.push_back(std::move(section));
    return sections.back();
  }

  Section& IniFile::D::addSectionAtEnd(const QString& name)
  {
    const LinePos header = lines.insert(lines.end(), Line{0, newline + "[" + name.toUtf8() + "]" + newline});
    for (Section& section : sections)
    {
      if (!section.blocks.isEmpty() && section.blocks.back().end == lines.end())
        section.blocks.back().end = header;
    }
    Section section;
    section.name = name;
    section.lowerName = lowerKey(name);
    section.blocks.push_back(Block{header, lines.end()});
    sections.push_back(std::move(section));
    return sections.back();
  }

  QByteArray IniFile::D::keyLine(const QString& name, const QString& value) const
  {
    // The reader trims the text after "=" and reads a text that starts with
    // a quote as quoted: a value with blanks at either end is written in
    // quotes, and every control character as an escape, so that each value
    // reads back as it was set.
    const bool quoted = !value.isEmpty() && (value.front().isSpace() || value.back().isSpace());
    QString escaped;
    escaped.reserve(value.size() + 2);
    for (QChar c : value)
    {
      switch (c.unicode())
      {
      case '\\':
        escaped += QLatin1String("\\\\");
        break;
      case 7:
        escaped += QLatin1String("\\a");
        break;
      case 8:
        escaped += QLatin1String("\\b");
        break;
      case 9:
        escaped += QLatin1String("\\t");
        break;
      case 13:
        escaped += QLatin1String("\\r");
        break;
      case 10:
        escaped += QLatin1String("\\n");
        break;
      case '"':
        escaped += quoted ? QLatin1String("\\\"") : QLatin1String("\"");
        break;
      default:
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
          escaped += QStringLiteral("\\x%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
          escaped += c;
      }
    }
    if (quoted)
    {
      escaped.prepend(QLatin1Char('"'));
      escaped.append(QLatin1Char('"'));
    }
    else if (escaped.startsWith(QLatin1Char('"')))
    {
      escaped.prepend(QLatin1Char('\\'));
    }
    return (name + QLatin1Char('=') + escaped).toUtf8() + newline;
  }

  void IniFile::D::interpretLine(LinePos line, Section*& current, const QString& sourceName)
  {
    const QString text = QString::fromUtf8(line->text);

    const QRegularExpressionMatch header = sectionPattern.match(text);
    if (header.hasMatch())
    {
      if (current)
        current->blocks.back().end = line;
      const QString name = header.captured(1).trimmed();
      Section* section = findSection(name);
      if (!section)
      {
        Section added;
        added.name = name;
        added.lowerName = lowerKey(name);
        sections.push_back(std::move(added));
        section = &sections.back();
      }
      section->blocks.push_back(Block{line, lines.end()});
      current = section;
      return;
    }

    const QRegularExpressionMatch key = keyPattern.match(text);
    if (!key.hasMatch())
      return;

    const bool disabled = key.captured(1) == QLatin1String(";");
    const QString name = key.captured(2).trimmed();
    QString value;
    try
    {
      value = unquoteValue(key.captured(3).trimmed());
    }
    catch (const std::exception&)
    {
      // A malformed value behind ";" is commented-out text; skip it quietly.
      if (disabled)
        return;
      throw;
    }

    if (!current)
    {
      // Keys before the first header. The global section's block then ends
      // at the first header like any current section's block.
      current = &globalSection();
    }
    QVector<Value>& values = current->values[lowerKey(name)];
    if (!disabled)
    {
      for (const Value& earlier : values)
      {
        if (earlier.disabled)
          continue;
        Trace::warning("Ini parser: %s:%d overrides value '%s' already defined on line %d",
                       sourceName.toUtf8().constData(), line->lineNumber, name.toUtf8().constData(),
                       earlier.line->lineNumber);
        break;
      }
    }
    values.push_back(Value{name, value, disabled, line});
  }

  IniFile::IniFile() : m_d(std::make_unique<D>()) {}

  IniFile::IniFile(const IniFile& other) : m_d(other.m_d ? std::make_unique<D>(*other.m_d) : std::make_unique<D>()) {}

  IniFile& IniFile::operator=(const IniFile& other)
  {
    if (this != &other)
      m_d = other.m_d ? std::make_unique<D>(*other.m_d) : std::make_unique<D>();
    return *this;
  }

  IniFile::IniFile(IniFile&& other) noexcept = default;

  IniFile& IniFile::operator=(IniFile&& other) noexcept
  {
    std::swap(m_d, other.m_d);
    return *this;
  }

  IniFile::~IniFile() = default;

  bool IniFile::parseFile(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Trace::error("IniFile # Failed to open %s for reading: %s", path.toUtf8().constData(),
                   file.errorString().toUtf8().constData());
      return false;
    }
    return parseData(file.readAll(), path);
  }

  bool IniFile::parseData(const QByteArray& data, const QString& name)
  {
    D& d = *m_d;
    d.lines.clear();
    d.sections.clear();

    bool ok = true;
    Section* current = nullptr;
    int lineNumber = 0;
    qsizetype start = 0;
    while (start < data.size())
    {
      qsizetype end = data.indexOf('\n', start);
      end = end < 0 ? data.size() : end + 1;
      Line line{++lineNumber, data.mid(start, end - start)};
      start = end;

      if (d.lines.empty())
        d.newline = line.text.endsWith("\r\n") ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
      const LinePos pos = d.lines.insert(d.lines.end(), std::move(line));
      try
      {
        d.interpretLine(pos, current, name);
      }
      catch (const std::exception& e)
      {
        Trace::error("IniFile # %s:%d: %s", name.toUtf8().constData(), pos->lineNumber, e.what());
        ok = false;
      }
    }

    // Lines added later start on a line of their own.
    if (!d.lines.empty() && !d.lines.back().text.isEmpty() && !d.lines.back().text.endsWith('\n'))
      d.lines.back().text += d.newline;
    if (current)
      current->blocks.back().end = d.lines.end();
    return ok;
  }

  QVariant IniFile::value(const QString& key) const
  {
    const D& d = *m_d;
    const auto [sectionName, name] = splitKey(key);
    const Section* section = d.findSection(sectionName);
    if (!section)
      return QVariant();
    const auto it = section->values.constFind(lowerKey(name));
    if (it == section->values.constEnd())
      return QVariant();
    for (auto v = it->crbegin(); v != it->crend(); ++v)
    {
      if (!v->disabled)
        return QVariant(v->value);
    }
    return QVariant();
  }

  QVariant IniFile::value(const QString& key, const QVariant& defaultValue) const
  {
    QVariant found = value(key);
    return found.isValid() ? found : defaultValue;
  }

  bool IniFile::setValue(const QString& key, const QVariant& value)
  {
    D& d = *m_d;
    const auto [sectionName, name] = splitKey(key);
    const char* reason =
      hasLineBreak(sectionName) ? "a key name must not hold a line break or '='" : unreadableKeyName(name);
    if (reason)
    {
      Trace::error("IniFile::setValue # Refusing key '%s': %s", key.toUtf8().constData(), reason);
      return false;
    }
    const QString text = value.toString();

    Section* section = d.findSection(sectionName);
    if (!section)
      section = sectionName.isEmpty() ? &d.globalSection() : &d.addSectionAtEnd(sectionName);

    QVector<Value>& values = section->values[lowerKey(name)];
    if (values.isEmpty())
    {
      const LinePos line = d.lines.insert(section->blocks.back().end, Line{0, d.keyLine(name, text)});
      values.push_back(Value{name, text, false, line});
      return true;
    }

    Value* target = &values.back();
    for (auto v = values.rbegin(); v != values.rend(); ++v)
    {
      if (!v->disabled)
      {
        target = &*v;
        break;
      }
    }
    target->name = name;
    target->value = text;
    target->disabled = false;
    target->line->text = d.keyLine(name, text);
    return true;
  }

  void IniFile::clearValue(const QString& key)
  {
    D& d = *m_d;
    const auto [sectionName, name] = splitKey(key);
    Section* section = d.findSection(sectionName);
    if (!section)
      return;
    const auto it = section->values.find(lowerKey(name));
    if (it == section->values.end())
      return;

    QVector<Value>& values = it.value();
    for (qsizetype i = values.size() - 1; i >= 0; --i)
    {
      if (values[i].disabled)
        continue;
      d.lines.erase(values[i].line);
      values.removeAt(i);
    }
    if (values.isEmpty())
      section->values.erase(it);
  }

  QStringList IniFile::sections(const QString& prefix) const
  {
    const QByteArray lower = lowerKey(prefix);
    QStringList names;
    for (const Section& section : m_d->sections)
    {
      if (section.lowerName.startsWith(lower))
        names << section.name;
    }
    return names;
  }

  QStringList IniFile::keys(const QString& sectionName) const
  {
    const D& d = *m_d;
    QStringList list;
    const Section* section = d.findSection(sectionName);
    if (!section)
      return list;
    for (const QVector<Value>& values : section->values)
    {
      for (auto v = values.crbegin(); v != values.crend(); ++v)
      {
        if (!v->disabled)
        {
          list << QStringLiteral("%1/%2").arg(section->name, v->name);
          break;
        }
      }
    }
    return list;
  }

  QByteArray IniFile::writeData() const
  {
    QByteArray data;
    for (const Line& line : m_d->lines)
      data += line.text;
    return data.isEmpty() ? m_d->newline : data;
  }

  bool IniFile::writeToFile(const QString& path)
  {
    const QByteArray data = writeData();
    const QByteArray pathUtf8 = path.toUtf8();

    const QString folder = QFileInfo(path).absolutePath();
    bool createdFolder = false;
    if (!QDir(folder).exists())
    {
      if (!QDir().mkpath(folder))
      {
        Trace::error("IniFile # Failed to create path %s to save settings to %s", folder.toUtf8().constData(),
                     pathUtf8.constData());
        return false;
      }
      createdFolder = true;
    }
    auto removeCreatedFolder = [&] {
      if (createdFolder)
        QDir().rmpath(folder);
    };

    const auto replaced = FileReplace::replaceFile(path, data, FileReplace::NewFileAccess::OwnerOnly);
    if (replaced)
      return true;
    if (replaced.error().temporaryCreated)
    {
      Trace::error("IniFile # Failed to save to %s: %s", pathUtf8.constData(),
                   replaced.error().reason.toUtf8().constData());
      removeCreatedFolder();
      return false;
    }

    // The folder takes no new file, but the file itself may be writable.
    // Only a folder that refuses new files (no write permission) leads to
    // a rewrite in place; a full disk or a lack of inodes never does, since
    // a write that fails there after the truncation would cut the file.
    const QFileInfo existing(path);
    const int refusal = replaced.error().error;
    if ((refusal == EACCES || refusal == EPERM) && existing.exists() && existing.isWritable())
    {
      const auto written = FileReplace::writeInPlace(path, data);
      if (written)
        return true;
      Trace::error("IniFile # Failed to save to %s: %s", pathUtf8.constData(), written.error().toUtf8().constData());
      return false;
    }
    Trace::error("IniFile # Failed to open %s for writing: %s", pathUtf8.constData(),
                 replaced.error().reason.toUtf8().constData());
    removeCreatedFolder();
    return false;
  }
}
