// Attrix/DOMDocument.hpp - a thin wrapper that owns one Qt XML document.
#pragma once

#include <memory>

class QByteArray;
class QString;

namespace Attrix
{
  class DOMElement;

  /// Owns one XML document; archives share it through a shared pointer.
  ///
  /// Written text is UTF-8 without byte-order mark or declaration: the document
  /// type line, then the elements indented by one space per level. An empty
  /// document writes nothing at all.
  class DOMDocument
  {
  public:
    /// A new empty document whose document type is "zorvdoc"; the caller owns it.
    static DOMDocument* createDocument();

    ~DOMDocument();
    DOMDocument(const DOMDocument&) = delete;
    DOMDocument& operator=(const DOMDocument&) = delete;

    /// A new element of this document, not yet in the tree.
    DOMElement createElement(const QString& name);
    /// Appends `element` as a top-level node, unless it is null or belongs to
    /// another document (an error is logged then).
    void appendChild(DOMElement element);
    /// The first top-level element, or a null element.
    DOMElement getDocumentElement() const;

    /// Parses the file into the document. False when it cannot be opened (no
    /// message) or does not parse (an error is logged). `flag` has no effect.
    bool readFromFile(const QString& path, bool flag);
    /// Parses the bytes; false, with an error logged, when they do not parse.
    bool readFromMem(const QByteArray& data);

    /// The deepest nesting of elements that reading accepts (a document
    /// element alone is depth 1). Deeper documents are refused, with an error
    /// naming the line, before the XML parser sees them: the parser and the
    /// readers of the tree recurse once per level. Default 1000; values below
    /// 1 are taken as 1. Process-wide.
    static int maxNestingDepth();
    static void setMaxNestingDepth(int depth);
    /// Writes the document text to the file (through a temporary file).
    bool writeToFile(const QString& path) const;
    /// Sets `out` to the document text; always true.
    bool writeToMem(QByteArray& out) const;

  private:
    DOMDocument();

    struct D;
    const std::unique_ptr<D> d;
  };
}
