#include <Attrix/ConfigDocument.hpp>

#include <Attrix/DOMDocument.hpp>
#include <Attrix/DOMElement.hpp>

#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace Attrix
{
  namespace
  {
    bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r'; }

    /// Depth first, every child (recursively) before the block itself. The
    /// root itself is not a block and never matches.
    ConfigElement* findConfigElement(ConfigElement& element, const std::function<bool(const ConfigElement&)>& match,
                                     bool isRoot)
    {
      for (int i = 0; i < element.childCount(); ++i)
        if (ConfigElement* found = findConfigElement(element.child(i), match, false))
          return found;
      return !isRoot && match(element) ? &element : nullptr;
    }

    QString trimmedCopy(QString text)
    {
      int begin = 0;
      int end = text.size();
      while (begin < end && isTrimmed(char(text[begin].unicode())) && text[begin].unicode() < 128)
        ++begin;
      while (end > begin && text[end - 1].unicode() < 128 && isTrimmed(char(text[end - 1].unicode())))
        --end;
      return text.mid(begin, end - begin);
    }

    void convertFromDom(ConfigElement& target, const DOMElement& source, int depth)
    {
      target.clear();
      target.setType(source.getAttribute(QStringLiteral("type")));
      target.setElementName(source.getTagName());
      for (const DOMElement& child : source.getChildNodes())
      {
        if (child.getChildNodes().isEmpty())
        {
          target.addValue(ConfigValue(child.getTagName(), child.getTextContent()));
          continue;
        }
        if (depth >= ConfigDocument::maxDepth)
        {
          Torvik::Trace::error("ConfigDocument::convert # elements nested deeper than %d levels dropped",
                               ConfigDocument::maxDepth);
          continue;
        }
        ConfigElement block;
        convertFromDom(block, child, depth + 1);
        target.addElement(block);
      }
    }

    void convertToDom(DOMDocument& document, DOMElement& target, const ConfigElement& source)
    {
      for (int i = 0; i < source.childCount(); ++i)
      {
        const ConfigElement& block = source.child(i);
        DOMElement element = document.createElement(block.elementName());
        convertToDom(document, element, block);
        target.appendChild(element);
      }
      for (int i = 0; i < source.valueCount(); ++i)
      {
        DOMElement element = document.createElement(source.value(i).key());
        element.setTextContent(source.value(i).value());
        target.appendChild(element);
      }
    }

    /// The blocks of one top-level block in the order of their opening lines,
    /// with the index of each one's parent (the nearest earlier block one
    /// level up; none for the first), assembled into one tree.
    ConfigElement assemble(std::vector<ConfigElement>& flat, std::vector<std::size_t>& parents)
    {
      // From the back: every child has a higher index than its parent, so a
      // block has all its children by the time it moves into its parent.
      // Children are collected last first and flipped when attached.
      std::vector<std::vector<ConfigElement>> pending(flat.size());
      for (std::size_t i = flat.size(); i-- > 0;)
      {
        for (auto it = pending[i].rbegin(); it != pending[i].rend(); ++it)
          flat[i].addElement(std::move(*it));
        pending[i].clear();
        if (i > 0)
          pending[parents[i]].push_back(std::move(flat[i]));
      }
      ConfigElement top = std::move(flat[0]);
      flat.clear();
      parents.clear();
      return top;
    }

    QString configText(const ConfigElement& element, int depth)
    {
      const QString indent(2 * depth, QLatin1Char(' '));
      const QString valueIndent = indent + QStringLiteral("  ");
      QString text;
      const bool named = !element.elementName().isEmpty();
      if (named)
      {
        text += indent + element.elementName();
        if (!element.type().isEmpty())
          text += QLatin1Char(',') + element.type();
        text += QStringLiteral(" {\n");
      }
      for (int i = 0; i < element.valueCount(); ++i)
      {
        const ConfigValue& v = element.value(i);
        text += valueIndent + v.key() + QStringLiteral("=\"") + trimmedCopy(v.value()) + QStringLiteral("\"\n");
      }
      for (int i = 0; i < element.childCount(); ++i)
        text += configText(element.child(i), depth + 1);
      if (named)
        text += indent + QStringLiteral("}\n");
      return text;
    }
  }

  ConfigElement::~ConfigElement() = default;

  ConfigValue* ConfigElement::getConfigValue(const QString& key)
  {
    for (ConfigValue& v : m_values)
      if (v.key() == key)
        return &v;
    return nullptr;
  }

  ConfigValue ConfigElement::getConfigValueSafe(const QString& key) const
  {
    for (const ConfigValue& v : m_values)
      if (v.key() == key)
        return v;
    return ConfigValue();
  }

  void ConfigElement::clear() { *this = ConfigElement(); }

  ConfigDocument::~ConfigDocument() = default;

  void ConfigDocument::trimSpaces(QByteArray& text)
  {
    int begin = 0;
    int end = text.size();
    while (begin < end && isTrimmed(text[begin]))
      ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
      --end;
    text = text.mid(begin, end - begin);
  }

  void ConfigDocument::trimSpaces(QString& text) { text = trimmedCopy(text); }

  ConfigDocument::ParseFlags ConfigDocument::parseLine(const QByteArray& line) const
  {
    if (line.isEmpty())
      return OtherLine;
    if (line.endsWith('{'))
      return OpenElement;
    if (line.endsWith('}'))
      return CloseElement;
    if (line.contains('='))
      return KeyValue;
    return OtherLine;
  }

  bool ConfigDocument::readConfigFile(const char* path)
  {
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in.is_open())
    {
      Torvik::Trace::error("ConfigDocument::readConfigFile # failed to open '%s' for reading", path ? path : "");
      return false;
    }

    int open = 0;
    // Opened blocks deeper than maxDepth are counted but not kept.
    int refused = 0;
    bool reportedDepth = false;
    std::vector<ConfigElement> flat;
    std::vector<std::size_t> parents;
    // The index in flat of the last block opened at each depth.
    std::vector<std::size_t> lastAtDepth(maxDepth + 1, 0);
    std::string raw;
    while (std::getline(in, raw))
    {
      QByteArray line(raw.data(), int(raw.size()));
      trimSpaces(line);
      switch (parseLine(line))
      {
      case OpenElement:
      {
        if (open >= maxDepth || refused > 0)
        {
          ++refused;
          if (!reportedDepth)
          {
            Torvik::Trace::error("ConfigDocument::readConfigFile # '%s': blocks nested deeper than %d levels ignored",
                                 path, maxDepth);
            reportedDepth = true;
          }
          break;
        }
        const QByteArray head = line.left(line.size() - 1);
        const int comma = head.indexOf(',');
        QByteArray name = head;
        QByteArray type;
        if (comma >= 0 && comma < 10000)
        {
          name = head.left(comma);
          type = head.mid(comma + 1);
        }
        trimSpaces(name);
        trimSpaces(type);
        ConfigElement block;
        block.m_elementName = QString::fromUtf8(name);
        block.m_type = QString::fromUtf8(type);
        block.m_depth = ++open;
        parents.push_back(lastAtDepth[std::size_t(open - 1)]);
        lastAtDepth[std::size_t(open)] = flat.size();
        flat.push_back(std::move(block));
        break;
      }
      case KeyValue:
      {
        if (open == 0 || refused > 0)
          break;
        line.replace('"', ' ');
        const int eq = line.indexOf('=');
        QByteArray key = line.left(eq);
        QByteArray value = line.mid(eq + 1);
        trimSpaces(key);
        trimSpaces(value);
        ConfigValue v(QString::fromUtf8(key), QString::fromUtf8(value));
        v.m_depth = open;
        flat.back().addValue(v);
        break;
      }
      case CloseElement:
        if (refused > 0)
        {
          --refused;
          break;
        }
        // A stray closing line outside every block is ignored, so that it
        // cannot stop every later block from completing.
        if (open == 0)
          break;
        if (--open == 0)
          m_root.addElement(assemble(flat, parents));
        break;
      case OtherLine:
        break;
      }
    }
    return true;
  }

  void ConfigDocument::writeConfig(std::ostream& out) const
  {
    const QByteArray text = configText(m_root, 0).toUtf8();
    out.write(text.constData(), text.size());
  }

  bool ConfigDocument::writeConfigFile(const char* path) const
  {
    const QByteArray text = configText(m_root, 0).toUtf8();
    if (!path || !*path || !Torvik::FileUtils::writeTextFile(path, text.constData()))
    {
      Torvik::Trace::error("ConfigDocument::writeConfigFile # failed to write '%s'", path ? path : "");
      return false;
    }
    return true;
  }

  QString ConfigDocument::getConfigText(ConfigElement element, int depth) { return configText(element, depth); }

  ConfigElement* ConfigDocument::getConfigElement(const QString& name)
  {
    return findConfigElement(
      m_root, [&](const ConfigElement& e) { return trimmedCopy(e.elementName()) == name; }, true);
  }

  ConfigElement* ConfigDocument::getConfigElement(const QString& key, const QString& value)
  {
    return findConfigElement(
      m_root,
      [&](const ConfigElement& e) {
        for (int i = 0; i < e.valueCount(); ++i)
          if (trimmedCopy(e.value(i).key()) == key && trimmedCopy(e.value(i).value()) == value)
            return true;
        return false;
      },
      true);
  }

  void convert(ConfigElement& target, DOMElement source) { convertFromDom(target, source, 0); }

  void convert(DOMDocument& document, DOMElement& target, const ConfigElement& source)
  {
    convertToDom(document, target, source);
  }
}
