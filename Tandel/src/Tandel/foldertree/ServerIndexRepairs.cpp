// Tandel/foldertree/ServerIndexRepairs.cpp - the repairs of the folder tree that
// run every time the index is opened.
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndexPrivate.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetMigration.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Attrix/AttributeAsset.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>

namespace Tandel
{
  // The repairs of the folder tree.

  namespace
  {
    // migrateGuestDocuments compares this with the "owner" attribute of the root's children to
    // decide which of them move into the guest's new home folder.
    constexpr int RepairsGuestUserId = 100;
    // The document type that canvasDocuments filters on. Documents of another type never reach the
    // migrations below.
    const QByteArray RepairsCanvasDocumentType = "zorv-tessary";
    // The node name of the trash under the root, not the title shown for it, which is "Trash". Its
    // presence also tells migrateInternalServer whether an earlier run has already been here.
    const QByteArray InternalServerTrashName = "trash.2";
    const QString TemplatesFolderTitle = QStringLiteral("Templates");

    // The main password alone decides whether a canvas takes the password-protected route; an
    // access password makes no difference here.
    bool hasMainPassword(const ServerDocument& canvas)
    {
      return canvas.passwords().password(DocumentPasswordMain).isDefined();
    }

    // Wraps a plain user for createCanvasDocument, which takes the user on whose behalf it acts.
    // The other fields keep their defaults.
    ActingUser actingAs(const User& user)
    {
      ActingUser acting;
      acting.user = user;
      return acting;
    }

    /// The registered canvas documents, in registry order.
    std::vector<std::shared_ptr<ServerDocument>> canvasDocuments(const ServerDocuments& registry)
    {
      // The result is a separate list that shares ownership of the documents, so callers can
      // delete documents from the registry while they loop over it.
      std::vector<std::shared_ptr<ServerDocument>> canvases;
      for (const auto& document : registry.documentList())
      {
        if (document->documentType() == RepairsCanvasDocumentType)
          canvases.push_back(document);
      }
      return canvases;
    }
  } // namespace

  // Gives each registered canvas a place in the tree. Whether the guest's home folder was there at
  // the start decides the treatment of canvases without an entry: on the first run they go into
  // the new home folder or the guest's trash, on later runs they count as detached and go to "Lost
  // & Found". Canvases with a main password take their own route on every run, and an internal
  // server is handed over to migrateInternalServer.
  void ServerIndex::migrateGuestDocuments()
  {
    const auto engine = server();
    if (!engine)
      return;
    const auto root = rootFolder();
    const auto registry = engine->documents();
    if (!root || !registry)
    {
      Torvik::Trace::error("ServerIndex::migrateGuestDocuments # Server index not loaded");
      return;
    }
    if (engine->isInternalServer())
    {
      migrateInternalServer();
      return;
    }
    const User guest = UserManager::defaultGuestUserWithoutGroups();
    std::shared_ptr<ServerNode> home = homeFolder(guest.id);
    // Remembered before the folder is made, because `home` is set in both cases afterwards and the
    // loop below still has to tell a first run from a later one.
    const bool homeExisted = home != nullptr;
    if (!home)
    {
      Torvik::Trace::info("Creating a home folder for the guest user and migrating all canvases to it");
      // The root's children are noted before the home folder is created. That keeps the new folder
      // itself out of the list, and the moves below do not change the child map while it is being
      // walked.
      std::vector<std::shared_ptr<ServerNode>> noted;
      for (const auto& [name, child] : root->childNodes())
        noted.push_back(child);
      home = createHomeFolder(guest);
      if (!home)
        return;
      // Everybody works in the guest's folder, and editors may share.
      if (PermissionManager* permissions = engine->permissionManager())
        applyPermissionChange("migrateGuestDocuments", *home, [&] {
          (void)permissions->setGroupPermissionOverride(1, home, Permission::Edit);
          (void)permissions->setEditorsCanShare(true, home);
        });
      for (const auto& child : noted)
      {
        // Children with another owner stay directly under the root. With owner 100 a child moves
        // into the guest's home, with owner 101 it stays.
        if (child->intAttributeValue("owner") == RepairsGuestUserId)
          child->changeParentNode(home);
      }
    }
    const std::shared_ptr<ServerNode> guestTrash = trashFolder(guest.id);
    const std::shared_ptr<AssetMigration> step = engine->assetMigration();

    for (const auto& canvas : canvasDocuments(*registry))
    {
      // Looked up after the moves above, so an entry that was just moved into the home folder is
      // found here and its canvas does not get a second one.
      const auto entry = findNodeForCanvas(canvas->documentId());
      if (hasMainPassword(*canvas))
      {
        // Only the log line depends on the earlier run; the migration that follows is the same on
        // a first run.
        if (homeExisted)
          Torvik::Trace::info("Restoring a detached password-protected canvas %s to \"Lost & Found\"",
                              canvas->documentName().toUtf8().constData());
        migratePasswordProtectedCanvas(canvas, entry);
        // An archived canvas has had its entry or its document deleted by the call above, so only
        // an entry that was moved can still take a preview.
        if (!canvas->isArchived() && entry && step)
          migratePreview(*step, entry, canvas->documentId());
        continue;
      }
      // A canvas that has an entry stays where it is and at most gains a preview.
      if (entry)
      {
        if (step)
          migratePreview(*step, entry, canvas->documentId());
        continue;
      }
      if (!homeExisted)
      {
        // Archived canvases go to the guest's trash. When there is no such folder they land in the
        // home folder, so that they still get an entry.
        const auto& folder = canvas->isArchived() && guestTrash ? guestTrash : home;
        // The checks are skipped because the server places the canvas itself: a name already used
        // in the folder must not keep a canvas out of the tree.
        auto created =
          createCanvasDocument(canvas, actingAs(guest), folder->guid(), SkipPermissionCheck | SkipNameCheck);
        // One canvas that fails is logged and the loop goes on. `value()` is read only after the
        // exception has been ruled out.
        if (created.hasException())
          Torvik::Trace::warning("Failed to migrate canvas %s [%s]: %s", canvas->documentName().toUtf8().constData(),
                                 canvas->documentId().constData(), created.exception().what().c_str());
        else if (step)
          migratePreview(*step, created.value(), canvas->documentId());
        continue;
      }
      Torvik::Trace::info("Restoring a detached %scanvas %s [%s] to \"Lost & Found\"",
                          canvas->isArchived() ? "archived " : "", canvas->documentName().toUtf8().constData(),
                          canvas->documentId().constData());
      // The null entry makes the callee create a new one, as this canvas has none to move.
      m_d->moveCanvasToLostAndFound(canvas, nullptr);
    }
  }

  // There are three outcomes. A canvas that is not archived moves to "Lost & Found", with its
  // entry or a new one; an archived canvas with an entry is removed through deleteCanvasEntry; an
  // archived canvas without an entry is deleted from the registry directly.
  void ServerIndex::migratePasswordProtectedCanvas(std::shared_ptr<ServerDocument> canvas,
                                                   std::shared_ptr<ServerNode> entry)
  {
    const auto engine = server();
    const auto registry = engine ? engine->documents() : nullptr;
    if (!canvas || !registry || !m_d->document)
      return;
    if (!canvas->isArchived())
    {
      m_d->moveCanvasToLostAndFound(canvas, std::move(entry));
      return;
    }
    if (entry)
    {
      deleteCanvasEntry(entry);
      return;
    }
    // The flag covers just this one deletion, so that a missing entry is still reported for other
    // deletions.
    m_d->deletingDetachedCanvases = true;
    registry->deleteDocument(canvas);
    m_d->deletingDetachedCanvases = false;
  }

  // The counterpart of the guest migration for an internal server: no home folder and no "Lost &
  // Found". Canvases with an entry keep it, archived ones without an entry are deleted, and the
  // others get an entry owned by the internal user. Main passwords are not looked at.
  void ServerIndex::migrateInternalServer()
  {
    const auto engine = server();
    const auto root = rootFolder();
    const auto registry = engine ? engine->documents() : nullptr;
    if (!root || !registry)
      return;
    const User internal = UserManager::internalServerUser();
    const std::shared_ptr<AssetMigration> step = engine->assetMigration();
    // Read before the trash is added, since it later decides whether a canvas without an entry is
    // logged as detached. On the first run such canvases are the normal case.
    const bool trashExisted = root->childNode(InternalServerTrashName) != nullptr;
    if (!trashExisted)
    {
      Torvik::Trace::info("Migrating all canvases");
      root->addChildNode(makeFolderNode(*m_d->document, InternalServerTrashName, QStringLiteral("Trash"), internal.id),
                         true);
    }
    for (const auto& canvas : canvasDocuments(*registry))
    {
      if (const auto entry = findNodeForCanvas(canvas->documentId()))
      {
        if (step)
          migratePreview(*step, entry, canvas->documentId());
        continue;
      }
      // Reached only without an entry; an archived canvas that has one was passed over above and
      // is kept.
      if (canvas->isArchived())
      {
        Torvik::Trace::info("Deleting detached archived canvas %s", canvas->documentId().constData());
        m_d->deletingDetachedCanvases = true;
        registry->deleteDocument(canvas);
        m_d->deletingDetachedCanvases = false;
        continue;
      }
      if (trashExisted)
        Torvik::Trace::info("Restoring a detached canvas %s", canvas->documentName().toUtf8().constData());
      auto created =
        createCanvasDocument(canvas, actingAs(internal), QByteArray(), SkipPermissionCheck | SkipNameCheck);
      if (created.hasException())
        Torvik::Trace::warning("Failed to migrate canvas %s [%s]: %s", canvas->documentName().toUtf8().constData(),
                               canvas->documentId().constData(), created.exception().what().c_str());
      else if (step)
        migratePreview(*step, created.value(), canvas->documentId());
    }
  }

  // Fills in the entry's "preview" from the hash that the asset migration has mapped to the
  // canvas. It writes only where the attribute is missing or holds an empty text, so repeating it
  // on every opening does not overwrite a preview.
  void ServerIndex::migratePreview(AssetMigration& migration, const std::shared_ptr<ServerNode>& entry,
                                   const QByteArray& canvasId)
  {
    if (!entry)
      return;
    const std::shared_ptr<ServerAttribute> existing = entry->childAttribute("preview");
    ServerAttributeSimple* simple = existing ? existing->asSimpleAttribute() : nullptr;
    // A preview of another kind is left alone, as is one with a value.
    if (existing && (!simple || !simple->stringValue().value_or(QString()).isEmpty()))
      return;
    // No mapped hash means there is nothing to migrate, and the entry stays unchanged.
    const QByteArray publicHash = migration.mappedPublicHash(canvasId);
    if (publicHash.isEmpty())
      return;
    ServerDocument* document = entry->document();
    if (!document)
      return;
    // Text and asset references share their encoding, so the bytes made for
    // an asset reference fit an existing text attribute as well.
    Attrix::AttributeAsset value;
    // The hash is stored as hex text, two characters for each byte: the bytes 0A FF become "0aff".
    value.setValue(QString::fromLatin1(publicHash.toHex()), Attrix::Attribute::USER);
    // This attribute is made only for its serialized bytes and then dropped. Both branches below
    // use the bytes.
    const QByteArray bytes =
      ServerAttributeSimple::createAttr(document, QByteArray("preview"), value)->serializedValue();
    // An existing empty attribute is filled in place and keeps its type; adding another one would
    // give the entry two under the same name.
    if (simple)
    {
      simple->setSerializedValue(bytes, ServerAttribute::ServerClientId);
      return;
    }
    // A new attribute takes the type the entry's node type gives "preview"
    // (an attribute of another type would not be read back from the store);
    // an asset reference where it gives none.
    uint32_t type = ServerAttribute::AssetType;
    const auto nodeTypes = document->nodeTypes();
    const ServerNodeTypeDefinition* definition = nodeTypes ? nodeTypes->findType(entry->typeName()) : nullptr;
    // The index is -1 both when the node type is unknown and when no type list is available, and
    // the asset type chosen above then stands.
    const int index = definition ? definition->indexOfAttribute("preview") : -1;
    if (index >= 0)
      type = definition->attribute(index).type;
    entry->addChildAttribute(std::make_shared<ServerAttributeSimple>(document, QByteArray("preview"), bytes, type),
                             true);
  }

  // Makes sure that there is a templates folder, except on an internal server. Once
  // templatesFolder finds one, later runs end there and rename nothing.
  void ServerIndex::migrateTemplates()
  {
    const auto engine = server();
    if (!engine || engine->isInternalServer())
      return;
    const auto root = rootFolder();
    if (!root)
    {
      Torvik::Trace::error("ServerIndex::migrateTemplates # Server index not loaded");
      return;
    }
    if (templatesFolder())
      return;
    // An ordinary folder that already bears the title is renamed first, so that the new templates
    // folder does not share its name. The renamed folder keeps its contents.
    if (const auto shown = findSubfolderByName(*root, TemplatesFolderTitle))
    {
      const QString renamed = uniqueFolderName(*root, QStringLiteral("Templates.old"));
      shown->setStringAttributeValue("folder-name", renamed);
      // The text keeps the spelling that administrators search the logs for.
      Torvik::Trace::warning("Renamed /Tempalates to /%s during creation of folder for canvas templates",
                             renamed.toUtf8().constData());
    }
    if (!createTemplatesFolder())
      Torvik::Trace::error("ServerIndex::migrateTemplates # Failed to create /Templates folder");
  }
} // namespace Tandel
