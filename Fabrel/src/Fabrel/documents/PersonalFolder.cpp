// Fabrel/documents/PersonalFolder.cpp - personal folder roots and their factory.
#include <Fabrel/documents/PersonalFolder.hpp>
#include <Fabrel/items/FactoryOnce.hpp>

#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasLink.hpp>
#include <Fabrel/items/CopyRules.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>

#include <Tandel/elements/ElementFactory.hpp>

#include <Torvik/sync/Mutex.hpp>

#include <atomic>

namespace Fabrel
{
  namespace
  {
    // Used both to register the cell type and to look up its attribute groups, so the two cannot
    // drift apart.
    const QByteArray PersonalTableCellType = QByteArrayLiteral("tessary_table_cell");

    // Registers a type without attribute groups. The table cell bypasses this helper because it
    // needs the second argument.
    template <typename T>
    void addPersonalType(Tandel::ElementFactory& factory, const char* typeName)
    {
      factory.registerElementType<T>(typeName);
    }

    // This list also decides what a copy keeps: cloneElementHierarchy() builds with this factory,
    // so a type added or removed here changes which children survive a copy into a personal
    // folder.
    std::shared_ptr<Tandel::ElementFactory> personalFolderFactory()
    {
      auto factory = std::make_shared<Tandel::ElementFactory>();
      addPersonalType<FolderItem>(*factory, "tessary_folder_item");
      addPersonalType<Folder>(*factory, "tessary_folder");
      addPersonalType<QuillonFolder>(*factory, "tessary_personal_folder");
      addPersonalType<Annotation>(*factory, "tessary_annotation");
      addPersonalType<Asset>(*factory, "tessary_asset");
      addPersonalType<Browser>(*factory, "tessary_browser");
      addPersonalType<CanvasLink>(*factory, "tessary_canvas_link");
      addPersonalType<ImageAsset>(*factory, "tessary_image_asset");
      addPersonalType<Note>(*factory, "tessary_note");
      addPersonalType<PDFAsset>(*factory, "tessary_pdf_asset");
      addPersonalType<Table>(*factory, "tessary_table");
      // Not a copy: both factories then ignore the same cell attributes.
      factory->registerElementType<TableCell>(PersonalTableCellType,
                                              sharedCanvasAttributeGroups(PersonalTableCellType));
      addPersonalType<VideoAsset>(*factory, "tessary_video_asset");
      // A client that creates a personal folder document gives it this root.
      factory->setDocumentRootType<QuillonFolder>("tessary_personal_folder");
      return factory;
    }
  } // namespace

  // Starts with empty texts and code 0 and sets no flags of its own, so those of Folder stay in
  // force.
  QuillonFolder::QuillonFolder()
    : userEmail(this, "user-email", QString()),
      userFirstName(this, "user-first-name", QString()),
      userLastName(this, "user-last-name", QString()),
      userQuillonCode(this, "user-quillon-code", 0)
  {
  }

  QuillonFolder::~QuillonFolder() = default;

  QByteArray QuillonFolder::documentType() { return QByteArrayLiteral("personal-folder"); }

  std::shared_ptr<Tandel::ElementFactory> QuillonFolder::elementFactory()
  {
    // The flag and the pointer belong together and must outlive every call, because factoryOnce
    // reads them again each time.
    static std::atomic<bool> built{false};
    static std::shared_ptr<Tandel::ElementFactory> factory;
    return factoryOnce(built, factory, personalFolderFactory);
  }

  std::unique_ptr<CanvasElement> QuillonFolder::cloneElementHierarchy(const CanvasElement* element)
  {
    // A null source gives a null copy, so a null result does not by itself mean that the factory
    // lacks the type.
    if (!element)
      return nullptr;
    return element->cloneElement(elementFactory());
  }

  bool QuillonFolder::copyValues(const CanvasElement& element)
  {
    // The class is checked before anything is written, so a refused source leaves this folder as
    // it was, its folder part included.
    const auto* other = dynamic_cast<const QuillonFolder*>(&element);
    if (!other)
      return false;
    // The result is kept rather than acted on: if the folder part returns false, the four user
    // values below are still copied and false is returned at the end.
    const bool result = Folder::copyValues(element);
    // Only values on the source's user layer are taken. If the source has a user e-mail set but
    // its code still at the default, the e-mail is copied and this folder's code stays.
    CopyRules::copyUserValue(userEmail, other->userEmail);
    CopyRules::copyUserValue(userFirstName, other->userFirstName);
    CopyRules::copyUserValue(userLastName, other->userLastName);
    CopyRules::copyUserValue(userQuillonCode, other->userQuillonCode);
    return result;
  }
} // namespace Fabrel
