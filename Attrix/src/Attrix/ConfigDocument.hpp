// Attrix/ConfigDocument.hpp - small hierarchical configuration texts: named
// blocks in braces holding KEY="VALUE" lines and further blocks.
//
//   NAME,TYPE {
//     KEY="VALUE"
//     CHILD {
//     }
//   }
//
// The writer indents two spaces per level and writes a block's values before
// its nested blocks; the reader ignores indentation, trims every line and
// skips what it does not understand.
#pragma once

#include <QtCore/QString>

#include <iosfwd>
#include <vector>

namespace Attrix
{
  class DOMDocument;
  class DOMElement;

  /// One KEY="VALUE" line.
  class ConfigValue
  {
  public:
    ConfigValue() = default;
    ConfigValue(const QString& key, const QString& value) : m_key(key), m_value(value) {}

    const QString& key() const { return m_key; }
    const QString& value() const { return m_value; }
    /// Nesting depth of the block that held the line when it was read; 0 when
    /// made through this interface.
    int depth() const { return m_depth; }

  private:
    friend class ConfigDocument;
    int m_depth = 0;
    QString m_key;
    QString m_value;
  };

  /// One block: its values and nested blocks, in order. Copies are deep.
  class ConfigElement
  {
  public:
    ConfigElement() = default;
    ConfigElement(const ConfigElement&) = default;
    ConfigElement(ConfigElement&&) noexcept = default;
    ConfigElement& operator=(const ConfigElement&) = default;
    ConfigElement& operator=(ConfigElement&&) noexcept = default;
    virtual ~ConfigElement();

    void addElement(const ConfigElement& element) { m_children.push_back(element); }
    void addValue(const ConfigValue& value) { m_values.push_back(value); }

    /// The child at index; index must be below childCount().
    ConfigElement& child(int index) { return m_children[std::size_t(index)]; }
    const ConfigElement& child(int index) const { return m_children[std::size_t(index)]; }
    int childCount() const { return int(m_children.size()); }
    /// The value at index; index must be below valueCount().
    ConfigValue& value(int index) { return m_values[std::size_t(index)]; }
    const ConfigValue& value(int index) const { return m_values[std::size_t(index)]; }
    int valueCount() const { return int(m_values.size()); }

    const QString& elementName() const { return m_elementName; }
    void setElementName(const QString& name) { m_elementName = name; }
    const QString& type() const { return m_type; }
    void setType(const QString& type) { m_type = type; }
    /// Nesting depth when read (1 for a top-level block); 0 otherwise.
    int depth() const { return m_depth; }

    /// The first value whose key is exactly key, or null; valid until values
    /// are added.
    ConfigValue* getConfigValue(const QString& key);
    /// A copy of that value, or an empty value.
    ConfigValue getConfigValueSafe(const QString& key) const;

    /// Back to the default state: no values, no children, no name or type.
    void clear();

  private:
    friend class ConfigDocument;
    std::vector<ConfigValue> m_values;
    std::vector<ConfigElement> m_children;
    QString m_type;
    int m_depth = 0;
    QString m_elementName;
  };

  /// A configuration text: a nameless root whose children are the file's
  /// top-level blocks.
  class ConfigDocument
  {
  public:
    /// How one trimmed line is read.
    enum ParseFlags
    {
      OpenElement = 0,
      CloseElement = 1,
      KeyValue = 2,
      OtherLine = 3,
    };

    /// Blocks nested deeper than this are refused when reading (logged once
    /// per file), so that hostile files cannot build unbounded trees.
    static constexpr int maxDepth = 128;

    ConfigDocument() = default;
    ConfigDocument(const ConfigDocument&) = default;
    ConfigDocument& operator=(const ConfigDocument&) = default;
    virtual ~ConfigDocument();

    ConfigElement& root() { return m_root; }
    const ConfigElement& root() const { return m_root; }

    /// Appends the file's complete top-level blocks to the root. False (and
    /// logged) only when the file cannot be opened.
    bool readConfigFile(const char* path);
    /// Writes the root's text as UTF-8.
    void writeConfig(std::ostream& out) const;
    /// Replaces the file with the root's text through a temporary file beside
    /// it; false (and logged) when that fails, the old file staying whole.
    bool writeConfigFile(const char* path) const;

    /// The element's text at the given depth (two spaces of indentation per
    /// level).
    static QString getConfigText(ConfigElement element, int depth);

    /// The first block, children before their parent, whose trimmed name is
    /// name; null when none.
    ConfigElement* getConfigElement(const QString& name);
    /// The first block, searched the same way, holding a value whose trimmed
    /// key and value are key and value; null when none.
    ConfigElement* getConfigElement(const QString& key, const QString& value);

  private:
    ParseFlags parseLine(const QByteArray& line) const;
    static void trimSpaces(QByteArray& text);
    static void trimSpaces(QString& text);

    ConfigElement m_root;
  };

  /// Fills target from an XML element: elements with child elements become
  /// nested blocks, the others values (tag name as key, text as value).
  void convert(ConfigElement& target, DOMElement source);
  /// Appends to target one element per child block of source, then one
  /// element per value (tag name the key, text the value).
  void convert(DOMDocument& document, DOMElement& target, const ConfigElement& source);
}
