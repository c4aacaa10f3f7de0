// Torvik/formats/ChunkConfig.cpp - the parser and writer of chunk configuration files.
#include <Torvik/formats/ChunkConfig.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/fs/FileWriter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Torvik
{
  namespace
  {
    // The documentation texts already written during the current writeConfig.
    struct WrittenDocs
    {
      Mutex mutex;
      QSet<QString> texts;
    };

    WrittenDocs& writtenDocs()
    {
      static WrittenDocs docs;
      return docs;
    }

    // Records `text`; true when it had not been written before.
    bool markDocumentationWritten(const QString& text)
    {
      WrittenDocs& docs = writtenDocs();
      Guard guard(docs.mutex);
      if (docs.texts.contains(text))
        return false;
      docs.texts.insert(text);
      return true;
    }

    void writeUtf8(std::ostream& stream, const QString& text)
    {
      const QByteArray bytes = text.toUtf8();
      stream.write(bytes.constData(), bytes.size());
    }

    void writeIndent(std::ostream& stream, int indent)
    {
      for (int i = 0; i < indent; ++i)
        stream.put(' ');
    }

    bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

    // Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
    // code points above U+10FFFF).
    bool isUtf8(const QByteArray& bytes)
    {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
      const auto* end = p + bytes.size();
      while (p < end)
      {
        const unsigned char c = *p++;
        if (c < 0x80)
          continue;
        int follow = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        if ((c & 0xe0) == 0xc0)
        {
          follow = 1;
          code = c & 0x1fu;
          least = 0x80;
        }
        else if ((c & 0xf0) == 0xe0)
        {
          follow = 2;
          code = c & 0x0fu;
          least = 0x800;
        }
        else if ((c & 0xf8) == 0xf0)
        {
          follow = 3;
          code = c & 0x07u;
          least = 0x10000;
        }
        else
        {
          return false;
        }
        if (end - p < follow)
          return false;
        for (int i = 0; i < follow; ++i, ++p)
        {
          if ((*p & 0xc0) != 0x80)
            return false;
          code = (code << 6) | (*p & 0x3fu);
        }
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
          return false;
      }
      return true;
    }

    // The writer writes UTF-8; a name or value that is not UTF-8 comes from
    // a file another program wrote in Latin-1 and is read one character per
    // byte. The characters that shape the text are ASCII, which never occurs
    // inside a multi-byte UTF-8 sequence, so the bytes are split first and
    // decoded afterwards.
    QString decodeText(const QByteArray& bytes)
    {
      return isUtf8(bytes) ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
    }

    // A name that would not read back as a plain word (empty, or holding
    // white space, "=", a brace, a double quote or a comment start) is
    // written in double quotes, each double quote in it doubled.
    bool needsQuotedName(const QString& name)
    {
      if (name.isEmpty() || name.contains(QLatin1String("/*")))
        return true;
      for (const QChar c : name)
      {
        const char16_t u = c.unicode();
        if (u == '=' || u == '{' || u == '}' || u == '"' || (u < 0x80 && isSpace(char(u))))
          return true;
      }
      return false;
    }

    void writeName(std::ostream& stream, const QString& name)
    {
      if (!needsQuotedName(name))
      {
        writeUtf8(stream, name);
        return;
      }
      QString quoted = name;
      quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
      stream.put('"');
      writeUtf8(stream, quoted);
      stream.put('"');
    }

    // One pass over the bytes: a stack of open chunks, each with the name it
    // was opened under and the contents its parent had so far.
    class Parser
    {
    public:
      Parser(const char* data, size_t size, const QString& filename)
        : m_data(data), m_size(size), m_file(filename.toUtf8())
      {
      }

      bool parse(ChunkT<Variant>& root);

    private:
      enum class State
      {
        BeforeFirstName,
        InFirstName,
        AfterFirstName,
        InBody,
        InItemName,
        AfterItemName,
        AfterEquals,
        InQuoted,
        InUnquoted,
        InQuotedName,
        InComment,
      };

      struct Open
      {
        QString name;
        ChunkT<Variant> parent;
      };

      bool fail(const char* fmt, int line) const
      {
        Trace::error(fmt, m_file.constData(), line);
        return false;
      }

      // Opens a chunk unless that would nest deeper than the limit.
      bool tryOpen(const QByteArray& name, int line)
      {
        // The bottom entry of the stack is the text's outermost level.
        if (m_stack.size() > static_cast<size_t>(CHUNK_NESTING_LIMIT))
        {
          Trace::error("%s:%d: error: Chunks nested deeper than %d levels", m_file.constData(), line,
                       CHUNK_NESTING_LIMIT);
          return false;
        }
        open(name);
        return true;
      }

      // The offending character is shown as itself when it is printable
      // ASCII, else as '?', so the log never receives control bytes.
      bool failChar(const char* fmt, int line, char c) const
      {
        Trace::error(fmt, m_file.constData(), line, c >= 0x20 && c < 0x7f ? c : '?');
        return false;
      }

      void open(const QByteArray& name)
      {
        m_stack.push_back({decodeText(name), std::move(m_current)});
        m_current = ChunkT<Variant>();
      }

      void close()
      {
        Open top = std::move(m_stack.back());
        m_stack.pop_back();
        ChunkT<Variant> closed = std::move(m_current);
        m_current = std::move(top.parent);
        m_current.addChunk(top.name, std::move(closed));
      }

      void store() { m_current.set(decodeText(m_name), Variant(decodeText(m_value))); }

      const char* m_data;
      size_t m_size;
      QByteArray m_file;
      // The root entry is the bottom of the stack, so closing one with only
      // the root open is an error.
      std::vector<Open> m_stack;
      ChunkT<Variant> m_current;
      // The bytes of the name and value being read, decoded once complete.
      QByteArray m_name;
      QByteArray m_value;
    };

    bool Parser::parse(ChunkT<Variant>& root)
    {
      m_stack.clear();
      m_stack.push_back({QString(), ChunkT<Variant>()});
      State state = State::BeforeFirstName;
      State beforeComment = state;
      int line = 1;
      int valueLine = 1;
      // Where a quoted name continues once its closing quote is read.
      State afterQuotedName = State::AfterItemName;

      for (size_t i = 0; i < m_size; ++i)
      {
        const char c = m_data[i];
        if (c == '\n')
          ++line;

        if (state == State::InComment)
        {
          if (c == '*' && i + 1 < m_size && m_data[i + 1] == '/')
          {
            ++i;
            state = beforeComment;
          }
          continue;
        }
        if (state != State::InQuoted && state != State::InQuotedName && c == '/' && i + 1 < m_size &&
            m_data[i + 1] == '*')
        {
          beforeComment = state;
          state = State::InComment;
          ++i;
          continue;
        }

        // Some characters are taken again in the next state; the loop below
        // runs at most twice per character.
        for (bool again = true; again;)
        {
          again = false;
          switch (state)
          {
          case State::BeforeFirstName:
            if (isSpace(c))
              break;
            if (c == '{' || c == '}')
              return failChar("%s:%d: error: Expected chunk name, got '%c'", line, c);
            if (c == '"')
            {
              m_name.clear();
              afterQuotedName = State::AfterFirstName;
              state = State::InQuotedName;
              break;
            }
            m_name = QByteArray(1, c);
            state = State::InFirstName;
            break;

          case State::InFirstName:
            if (isSpace(c))
            {
              state = State::AfterFirstName;
            }
            else if (c == '{')
            {
              if (!tryOpen(m_name, line))
                return false;
              state = State::InBody;
            }
            else if (c == '}')
            {
              return fail("%s:%d: error: Expected chunk name, got '}'", line);
            }
            else
            {
              m_name += c;
            }
            break;

          case State::AfterFirstName:
            if (isSpace(c))
              break;
            if (c != '{')
              return fail("%s:%d: error: Expected chunk begin ('{')", line);
            if (!tryOpen(m_name, line))
              return false;
            state = State::InBody;
            break;

          case State::InBody:
            if (isSpace(c))
              break;
            if (c == '}')
            {
              if (m_stack.size() <= 1)
                return fail("%s:%d: error: Unexpected '}'", line);
              close();
            }
            else if (c == '{')
            {
              return fail("%s:%d: error: Expected variant name, got '{'", line);
            }
            else if (c == '"')
            {
              m_name.clear();
              afterQuotedName = State::AfterItemName;
              state = State::InQuotedName;
            }
            else
            {
              m_name = QByteArray(1, c);
              state = State::InItemName;
            }
            break;

          case State::InItemName:
            if (isSpace(c))
            {
              state = State::AfterItemName;
            }
            else if (c == '=' || c == '{')
            {
              state = State::AfterItemName;
              again = true;
            }
            else if (c == '}')
            {
              return fail("%s:%d: error: Expected variant name, got '}'", line);
            }
            else
            {
              m_name += c;
            }
            break;

          case State::InQuotedName:
            // Any character but a double quote; "" stands for one.
            if (c != '"')
            {
              m_name += c;
            }
            else if (i + 1 < m_size && m_data[i + 1] == '"')
            {
              m_name += c;
              ++i;
            }
            else
            {
              state = afterQuotedName;
            }
            break;

          case State::AfterItemName:
            if (isSpace(c))
              break;
            if (c == '=')
            {
              state = State::AfterEquals;
            }
            else if (c == '{')
            {
              if (!tryOpen(m_name, line))
                return false;
              state = State::InBody;
            }
            else if (c == '}')
            {
              // Closes the chunk; the pending name now expects "=" or "{" in
              // the enclosing chunk.
              if (m_stack.size() <= 1)
                return fail("%s:%d: error: Unexpected '}'", line);
              close();
            }
            else
            {
              return failChar("%s:%d: error: Expected new chunk or '=', got '%c'", line, c);
            }
            break;

          case State::AfterEquals:
            if (c == '{' || c == '}')
              return failChar("%s:%d: error: Expected variant value, got '%c'", line, c);
            if (isSpace(c))
              break;
            if (c == '"')
            {
              m_value.clear();
              valueLine = line;
              state = State::InQuoted;
            }
            else
            {
              m_value = QByteArray(1, c);
              state = State::InUnquoted;
            }
            break;

          case State::InQuoted:
            if (c == '"')
            {
              store();
              state = State::InBody;
            }
            else if (c == '\r' || c == '\n')
            {
              return fail("%s:%d: error: Missing '\"' at the EOL", valueLine);
            }
            else
            {
              m_value += c;
            }
            break;

          case State::InUnquoted:
            if (isSpace(c))
            {
              store();
              state = State::InBody;
            }
            else if (c == '}')
            {
              store();
              state = State::InBody;
              again = true;
            }
            else if (c == '{')
            {
              return fail("%s:%d: error: Unexpected '{' in the value", line);
            }
            else
            {
              m_value += c;
            }
            break;

          case State::InComment:
            break;
          }
        }
      }

      if (state == State::InComment)
        return fail("%s:%d: error: Unterminated comment", line);
      const bool endOk = state == State::BeforeFirstName || state == State::InBody || state == State::AfterItemName;
      if (!endOk || m_stack.size() != 1)
        return fail("%s:%d: error: Unexpected end of file", line);
      root = std::move(m_current);
      return true;
    }

    // Writes a chunk tree with its sub-chunks before its entries, walking
    // the sub-chunks with a work list so that any depth is safe.
    // `writeEntries(chunk, stream, indent)` writes one chunk's own entries.
    template <typename T, typename WriteEntries>
    void dumpTree(const ChunkT<T>& root, std::ostream& stream, int indent, WriteEntries writeEntries)
    {
      struct Frame
      {
        const ChunkT<T>* chunk;
        typename ChunkT<T>::Chunks::const_iterator next;
        int indent;
      };
      std::vector<Frame> stack{{&root, root.chunks().begin(), indent}};
      while (!stack.empty())
      {
        Frame& top = stack.back();
        if (top.next != top.chunk->chunks().end())
        {
          const auto& [name, child] = *top.next;
          ++top.next;
          writeIndent(stream, top.indent);
          writeName(stream, name);
          stream << " {\n";
          const int childIndent = top.indent + 2;
          stack.push_back({&child, child.chunks().begin(), childIndent});
          continue;
        }
        writeEntries(*top.chunk, stream, top.indent);
        const int closedIndent = top.indent;
        stack.pop_back();
        if (!stack.empty())
        {
          writeIndent(stream, closedIndent - 2);
          stream << "}\n";
        }
      }
    }

    void writeVariants(const ChunkT<Variant>& chunk, std::ostream& stream, int indent)
    {
      for (auto it = chunk.begin(); it != chunk.end(); ++it)
      {
        const QString& name = ChunkT<Variant>::getName(it);
        const Variant& value = ChunkT<Variant>::getType(it);
        if (value.hasDocumentation() && markDocumentationWritten(value.documentation()))
        {
          writeIndent(stream, indent);
          stream << "/* ";
          writeUtf8(stream, value.documentation());
          stream << " */\n";
        }
        writeIndent(stream, indent);
        writeName(stream, name);
        stream << " = \"";
        value.dump(stream);
        stream << "\"\n";
      }
    }

    void writeTopLevelChunks(const ChunkT<ChunkT<Variant>>& file, std::ostream& stream, int indent)
    {
      for (auto it = file.begin(); it != file.end(); ++it)
      {
        writeIndent(stream, indent);
        writeName(stream, ChunkT<ChunkT<Variant>>::getName(it));
        stream << " {\n";
        ChunkT<ChunkT<Variant>>::getType(it).dump(stream, indent + 2);
        writeIndent(stream, indent);
        stream << "}\n\n";
      }
    }
  } // namespace

  template <>
  void ChunkT<Variant>::dump(std::ostream& stream, int indent) const
  {
    dumpTree(*this, stream, indent, writeVariants);
  }

  template <>
  void ChunkT<ChunkT<Variant>>::dump(std::ostream& stream, int indent) const
  {
    dumpTree(*this, stream, indent, writeTopLevelChunks);
  }

  bool readConfig(ChunkT<ChunkT<Variant>>* config, const char* data, size_t size, const QString& filename)
  {
    if (size == 0)
      return true;
    ChunkT<Variant> root;
    Parser parser(data, size, filename);
    if (!parser.parse(root))
      return false;
    for (const auto& [name, chunk] : root.chunks())
      config->set(name, chunk);
    return true;
  }

  bool readConfig(ChunkT<ChunkT<Variant>>* config, const char* filename)
  {
    QFile file(QString::fromUtf8(filename));
    if (!file.open(QIODevice::ReadOnly))
    {
      std::fprintf(stderr, "%s # Failed to open file \"%s\"\n", "Torvik::readConfig", filename);
      return false;
    }
    const QByteArray bytes = file.readAll();
    return readConfig(config, bytes.constData(), static_cast<size_t>(bytes.size()), QString::fromUtf8(filename));
  }

  bool writeConfig(const ChunkT<ChunkT<Variant>>* config, const char* filename)
  {
    if (!config || !filename)
      return false;
    {
      WrittenDocs& docs = writtenDocs();
      Guard guard(docs.mutex);
      docs.texts.clear();
    }
    std::ostringstream text;
    config->dump(text, 0);
    const std::string bytes = text.str();

    // The checked whole-file writer: a temporary file beside the target,
    // every write checked, flushed to disk and only then renamed over the
    // target, so a failed write returns false and leaves the old file whole.
    FileWriter writer(QStringLiteral("Torvik::writeConfig"));
    const auto replaced = FileReplace::replaceFile(QString::fromUtf8(filename),
                                                   QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                                   FileReplace::NewFileAccess::Default);
    if (!replaced)
    {
      Trace::error("Torvik::writeConfig # Failed to write %s: %s", filename,
                   replaced.error().reason.toUtf8().constData());
      return false;
    }
    return true;
  }
} // namespace Torvik
