#include <Attrix/DOMDocument.hpp>

#include <Attrix/DOMElement.hpp>

#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtXml/QDomDocument>

#include <atomic>
#include <cctype>
#include <cstring>

namespace Attrix
{
  namespace
  {
    // Every written document is indented by one space per nesting level.
    constexpr int kIndent = 1;

    std::atomic<int> maxDepth{1000};

    /// Where a document nests deeper than `limit`: the 1-based line of the
    /// start tag that goes past it, or 0 when the document stays within it.
    ///
    /// A plain scan over the bytes, without recursion and without building
    /// anything: start tags open a level (unless they close themselves), end
    /// tags close one; comments, CDATA sections, processing instructions,
    /// declarations and quoted attribute values are skipped. Malformed text is
    /// left for the XML parser to report. UTF-16 text is scanned as UTF-8.
    int lineBeyondDepth(const QByteArray& input, int limit)
    {
      QByteArray converted;
      const QByteArray* text = &input;
      const auto byte = [&](int i) { return i < input.size() ? uchar(input[i]) : 0; };
      const bool bomLE = byte(0) == 0xFF && byte(1) == 0xFE;
      const bool bomBE = byte(0) == 0xFE && byte(1) == 0xFF;
      const bool bareLE = input.size() >= 2 && byte(0) != 0 && byte(1) == 0;
      const bool bareBE = input.size() >= 2 && byte(0) == 0 && byte(1) != 0;
      if (bomLE || bomBE || bareLE || bareBE)
      {
        const bool little = bomLE || bareLE;
        QString decoded;
        decoded.reserve(input.size() / 2);
        for (int i = (bomLE || bomBE) ? 2 : 0; i + 1 < input.size(); i += 2)
        {
          const ushort unit = little ? ushort(byte(i) | (byte(i + 1) << 8)) : ushort((byte(i) << 8) | byte(i + 1));
          decoded.append(QChar(unit));
        }
        converted = decoded.toUtf8();
        text = &converted;
      }
      const char* p = text->constData();
      const qsizetype n = text->size();
      int line = 1;
      int depth = 0;
      qsizetype i = 0;
      // Advances past the first occurrence of `end`, counting lines; at the
      // end of the text when it does not occur.
      const auto skipPast = [&](const char* end) {
        const qsizetype length = qsizetype(std::strlen(end));
        for (; i < n; ++i)
        {
          if (i + length <= n && std::memcmp(p + i, end, size_t(length)) == 0)
          {
            i += length;
            return;
          }
          if (p[i] == '\n')
            ++line;
        }
      };
      const auto startsWith = [&](const char* prefix) {
        const qsizetype length = qsizetype(std::strlen(prefix));
        return i + length <= n && std::memcmp(p + i, prefix, size_t(length)) == 0;
      };
      while (i < n)
      {
        const char c = p[i];
        if (c == '\n')
          ++line;
        if (c != '<')
        {
          ++i;
          continue;
        }
        if (startsWith("<!--"))
        {
          i += 4;
          skipPast("-->");
        }
        else if (startsWith("<![CDATA["))
        {
          i += 9;
          skipPast("]]>");
        }
        else if (startsWith("<?"))
        {
          i += 2;
          skipPast("?>");
        }
        else if (startsWith("<!"))
        {
          // A declaration, with an internal subset in brackets that may hold
          // declarations, comments and quoted texts of its own.
          i += 2;
          int brackets = 0;
          char quote = 0;
          for (; i < n; ++i)
          {
            const char d = p[i];
            if (d == '\n')
              ++line;
            if (quote)
            {
              if (d == quote)
                quote = 0;
            }
            else if (d == '"' || d == '\'')
            {
              quote = d;
            }
            else if (startsWith("<!--"))
            {
              i += 4;
              skipPast("-->");
              --i;
            }
            else if (d == '[')
            {
              ++brackets;
            }
            else if (d == ']')
            {
              --brackets;
            }
            else if (d == '>' && brackets <= 0)
            {
              ++i;
              break;
            }
          }
        }
        else if (startsWith("</"))
        {
          i += 2;
          skipPast(">");
          if (depth > 0)
            --depth;
        }
        else
        {
          const int tagLine = line;
          ++i;
          char quote = 0;
          char last = 0;
          for (; i < n; ++i)
          {
            const char d = p[i];
            if (d == '\n')
              ++line;
            if (quote)
            {
              if (d == quote)
                quote = 0;
            }
            else if (d == '"' || d == '\'')
            {
              quote = d;
            }
            else if (d == '>')
            {
              ++i;
              break;
            }
            if (!std::isspace(uchar(d)))
              last = d;
          }
          if (last != '/' && ++depth > limit)
            return tagLine;
        }
      }
      return 0;
    }

    /// False, with the error logged under `where`, when `data` nests deeper
    /// than the limit.
    bool withinDepth(const QByteArray& data, const char* where, const QString& path)
    {
      const int limit = DOMDocument::maxNestingDepth();
      const int line = lineBeyondDepth(data, limit);
      if (line == 0)
        return true;
      if (path.isEmpty())
        Torvik::Trace::error("DOMDocument::%s # Cannot parse line %d: elements nested deeper than %d levels", where,
                             line, limit);
      else
        Torvik::Trace::error("DOMDocument::%s # Cannot read file %s, line %d: elements nested deeper than %d levels",
                             where, path.toUtf8().constData(), line, limit);
      return false;
    }

    // Drops an XML declaration that was read, so that the text written later is
    // plain UTF-8 without a declaration (one that named another encoding would
    // otherwise be written back over UTF-8 bytes).
    void removeDeclaration(QDomDocument& document)
    {
      for (QDomNode node = document.firstChild(); !node.isNull(); node = node.nextSibling())
      {
        if (node.isProcessingInstruction() && node.toProcessingInstruction().target() == QLatin1String("xml"))
        {
          document.removeChild(node);
          return;
        }
      }
    }
  }

  struct DOMDocument::D
  {
    QDomDocument document;
  };

  DOMDocument::DOMDocument() : d(std::make_unique<D>()) {}

  int DOMDocument::maxNestingDepth() { return maxDepth.load(std::memory_order_relaxed); }

  void DOMDocument::setMaxNestingDepth(int depth) { maxDepth.store(depth < 1 ? 1 : depth, std::memory_order_relaxed); }

  DOMDocument::~DOMDocument() = default;

  DOMDocument* DOMDocument::createDocument()
  {
    auto* document = new DOMDocument();
    document->d->document = QDomDocument(QStringLiteral("zorvdoc"));
    return document;
  }

  DOMElement DOMDocument::createElement(const QString& name) { return DOMElement(d->document.createElement(name)); }

  void DOMDocument::appendChild(DOMElement element)
  {
    if (element.isNull())
    {
      return;
    }
    // A node of another document would keep pointing at that document, which
    // may be gone before this one.
    if (element.qDomElement().ownerDocument() != d->document)
    {
      Torvik::Trace::error("DOMDocument::appendChild # element <%s> belongs to another document",
                           element.getTagName().toUtf8().constData());
      return;
    }
    d->document.appendChild(element.qDomElement());
  }

  DOMElement DOMDocument::getDocumentElement() const { return DOMElement(d->document.documentElement()); }

  bool DOMDocument::readFromFile(const QString& path, bool /*flag*/)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      return false;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
    {
      Torvik::Trace::error("DOMDocument::readFromFile # Cannot read file %s: %s", path.toUtf8().constData(),
                           file.errorString().toUtf8().constData());
      return false;
    }
    if (!withinDepth(data, "readFromFile", path))
    {
      return false;
    }
    QString message;
    int line = 0;
    int column = 0;
    if (!d->document.setContent(data, false, &message, &line, &column))
    {
      Torvik::Trace::error("DOMDocument::readFromFile # Cannot read file %s, line %d: %s", path.toUtf8().constData(),
                           line, message.toUtf8().constData());
      return false;
    }
    removeDeclaration(d->document);
    return true;
  }

  bool DOMDocument::readFromMem(const QByteArray& data)
  {
    if (!withinDepth(data, "readFromMem", QString()))
    {
      return false;
    }
    QString message;
    int line = 0;
    int column = 0;
    if (!d->document.setContent(data, false, &message, &line, &column))
    {
      Torvik::Trace::error("DOMDocument::readFromMem # Cannot parse line %d: %s", line, message.toUtf8().constData());
      return false;
    }
    removeDeclaration(d->document);
    return true;
  }

  bool DOMDocument::writeToFile(const QString& path) const
  {
    QByteArray text;
    writeToMem(text);
    return Torvik::FileUtils::writeTextFile(path.toUtf8().constData(), text.constData());
  }

  bool DOMDocument::writeToMem(QByteArray& out) const
  {
    // A document without elements is written as nothing, not even its type.
    if (d->document.documentElement().isNull())
    {
      out.clear();
      return true;
    }
    out = d->document.toByteArray(kIndent);
    return true;
  }
}
