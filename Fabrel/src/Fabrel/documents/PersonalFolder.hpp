// Fabrel/documents/PersonalFolder.hpp - the personal folder document ("personal-folder"):
// one user's copies of canvas items, kept in folders.
#pragma once

#include <Fabrel/items/Folder.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ElementFactory;
}

namespace Fabrel
{
  /// "tessary_personal_folder": the root of a personal folder document, a
  /// folder that also records whose folder it is.
  class QuillonFolder : public Folder
  {
  public:
    QuillonFolder();
    ~QuillonFolder() override;

    /// "personal-folder".
    static QByteArray documentType();
    /// One factory for the document type, built on the first call (safe from
    /// any thread) and shared afterwards. It knows only the item types a
    /// personal folder may hold; its "tessary_table_cell" groups are the
    /// shared canvas's own object for that type, the other types have none.
    static std::shared_ptr<Tandel::ElementFactory> elementFactory();
    /// A deep copy of `element` made with the personal-folder factory: fresh
    /// names, user-layer values, and no child of a type the factory lacks
    /// (with its subtree). Null when the factory lacks the element's own
    /// type. Owned by the caller, in no document.
    static std::unique_ptr<CanvasElement> cloneElementHierarchy(const CanvasElement* element);

    /// False for a source that is not a personal folder root; otherwise the
    /// folder part and the four user values the source holds on its user
    /// layer. Returns the folder part's result.
    bool copyValues(const CanvasElement& source) override;

    Attrix::AttributeT<QString> userEmail;
    Attrix::AttributeT<QString> userFirstName;
    Attrix::AttributeT<QString> userLastName;
    /// In the form of a coded action's "code".
    Attrix::AttributeT<int64_t> userQuillonCode;
  };
} // namespace Fabrel
