// Attrix/XMLArchive.hpp - the archive that keeps its tree as an XML document.
#pragma once

#include <Attrix/Archive.hpp>

#include <memory>

namespace Attrix
{
  /// An archive over an XML document. Copies share the document. Elements and
  /// iterators made from it stay usable while some copy of the archive lives.
  class XMLArchive : public Archive
  {
  public:
    /// A new archive with a new, empty document.
    explicit XMLArchive(SerializationOptions options = 4);
    XMLArchive(const XMLArchive& other);
    XMLArchive& operator=(const XMLArchive& other);
    ~XMLArchive() override;

    // Archive
    /// The name is used unchanged; see cleanElementName for arbitrary text.
    ArchiveElement createElement(const QString& name) override;
    /// The document element; for an empty document a handle over a null element.
    ArchiveElement root() const override;
    /// Appends the element (one of this archive) as another top-level element.
    void setRoot(ArchiveElement element) override;
    bool writeToFile(const QString& path) const override;
    bool writeToMem(QByteArray& out) const override;
    bool readFromFile(const QString& path) override;
    bool readFromMem(const QByteArray& data) override;
    DOMDocument* xml() override;

    /// A valid XML element name made from `name`, of the same length (at least 1):
    /// a first character that cannot start a name and every other character
    /// outside letters, digits, ':', '_', '-' and '.' become '_'.
    static QString cleanElementName(const QString& name);

  private:
    std::shared_ptr<DOMDocument> document_;
  };
}
