// Attrix/Archive.hpp - the abstract archive that saved objects write into.
//
// An archive is a tree of named elements (Attrix/ArchiveElement.hpp), each with
// named string properties, a text and child elements, that is written to and
// read from a file or a memory buffer. Attrix/XMLArchive.hpp is the one
// implementation.
#pragma once

#include <cstdint>

class QByteArray;
class QString;

namespace Attrix
{
  class ArchiveElement;
  class DOMDocument;

  /// Option bits carried by every archive: bit 1 << n lets the value of attribute
  /// layer n be written. 4 (only the user layer) is the default.
  using SerializationOptions = uint32_t;

  class Archive
  {
  public:
    explicit Archive(SerializationOptions options = 4);
    Archive(const Archive& other) = default;
    Archive& operator=(const Archive& other) = default;
    virtual ~Archive();

    /// A new element with that name, not yet part of the tree.
    virtual ArchiveElement createElement(const QString& name) = 0;
    /// The document's top element.
    virtual ArchiveElement root() const = 0;
    /// Makes `element` a top-level element of the document.
    virtual void setRoot(ArchiveElement element) = 0;
    virtual bool writeToFile(const QString& path) const = 0;
    virtual bool writeToMem(QByteArray& out) const = 0;
    /// Replaces the document's content with what the file holds.
    virtual bool readFromFile(const QString& path) = 0;
    /// Replaces the document's content with what `data` holds.
    virtual bool readFromMem(const QByteArray& data) = 0;
    /// The XML document of an XML archive (still owned by it); null here.
    virtual DOMDocument* xml();

    /// The option bits the serializers test.
    SerializationOptions options() const { return options_; }

  private:
    SerializationOptions options_;
  };
}
