// CanvasOperatorsSyncTest.cpp - the canvas operators on a real engine server
// in file-storage mode with in-process clients: a new canvas shows its five
// fixed children and presets, its items pin after 0.2 s, and an orphan
// slide disappears. The documents are of a test type of their own that
// holds the canvas node types, so that the operators registered for it do
// not reach the other tests' canvases.
#include "support/TableSyncSupport.hpp"

#include <Fabrel/canvas/BookmarkContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Presentation.hpp>
#include <Fabrel/items/PresentationSlide.hpp>
#include <Fabrel/operators/ServerRegistrationPrivate.hpp>

#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <Wendrel/WireTypeIds.hpp>

#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QFile>

using namespace Fabrel;
using namespace FabrelSync;

namespace
{
  constexpr const char* OpsDocumentType = "fabrel-canvas-ops";
  constexpr float AutoPinDelay = 0.2f;

  class CanvasOperatorsSync : public Fixture
  {
  protected:
    CanvasOperatorsSync()
    {
      // The canvas node types under a document type of the test's own, in
      // the folder the base fixture made; a type file declares at least one
      // type of its own.
      QFile file(f.dir.filePath(QStringLiteral("types/fabrel-canvas-ops.sql")));
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("#include parts/zorv-tessary.sql\n"
                   "CREATE TABLE fabrel_canvas_ops_marks (\n"
                   ") INHERITS (nodes);\n");
      static const bool registered = [] {
        ServerRegistrationPrivate::addCanvasOperatorFactories(OpsDocumentType, AutoPinDelay);
        return true;
      }();
      (void)registered;
    }

    std::shared_ptr<Tandel::ConnectionManager> canvasManager()
    {
      return addManager({{OpsDocumentType, SharedCanvas::elementFactory()}});
    }

    static SharedCanvas* canvasOf(Tandel::DocumentConnection& document)
    {
      return dynamic_cast<SharedCanvas*>(&document.documentRoot());
    }

    Async::Future<Async::Unit> add(Tandel::DocumentConnection& document, Tandel::Element& parent, Tandel::Element* item)
    {
      Tandel::NodeTransaction t(document);
      t.addNode(*item, parent);
      return t.commit();
    }
  };
} // namespace

// A canvas a client creates gets its five fixed children and presentations
// from the server; a second client sees them and the preset lists.
TEST_F(CanvasOperatorsSync, NewCanvasIsCompleted)
{
  auto manager = canvasManager();
  auto a = openInProcess(*manager);
  auto document = createDocument(*a, QStringLiteral("Fresh canvas"), OpsDocumentType);
  ASSERT_TRUE(document);
  SharedCanvas* canvas = canvasOf(*document);
  ASSERT_NE(canvas, nullptr);
  ASSERT_TRUE(pump([&] { return canvas->connectors() && canvas->uploadFolder() && canvas->presentations(); }));
  EXPECT_NE(canvas->background(), nullptr);
  EXPECT_EQ(canvas->uploadFolder()->folderName.value(), QStringLiteral("Upload folder"));
  EXPECT_NE(dynamic_cast<BookmarkContainer*>(canvas->attribute("browser-bookmarks")), nullptr);
  EXPECT_NE(dynamic_cast<BookmarkContainer*>(canvas->attribute("ip-stream-bookmarks")), nullptr);
  ASSERT_TRUE(flushAll({a.get()}));

  auto otherManager = canvasManager();
  auto b = openInProcess(*otherManager);
  auto seen = subscribe(*b, listDocuments(*b)->findDocumentInfoById(document->documentInfo()->documentId()));
  ASSERT_TRUE(seen);
  SharedCanvas* other = canvasOf(*seen);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->background(), nullptr);
  EXPECT_NE(other->connectors(), nullptr);
  EXPECT_NE(other->presentations(), nullptr);
  EXPECT_NE(other->uploadFolder(), nullptr);
  EXPECT_EQ(other->noteBackgroundColorPresets.value().size(), SharedCanvas::noteBackgroundPresetsDefaults().size());

  // On the server the root holds every preset list and the request; the
  // second client's lists are the server's.
  const auto onServer = f.server->documents()->findDocumentById(document->documentInfo()->documentId());
  ASSERT_NE(onServer, nullptr);
  const auto serverRoot = onServer->rootNode();
  ASSERT_NE(serverRoot, nullptr);
  const std::pair<const char*, size_t> lists[] = {
    {"annotation-color-presets", other->annotationColorPresets.value().size()},
    {"note-background-color-presets", other->noteBackgroundColorPresets.value().size()},
    {"note-text-color-presets", other->noteTextColorPresets.value().size()},
    {"connector-color-presets", other->connectorColorPresets.value().size()},
  };
  for (const auto& [name, inReplica] : lists)
  {
    SCOPED_TRACE(name);
    const auto attribute = serverRoot->childAttribute(name);
    ASSERT_NE(attribute, nullptr);
    ASSERT_NE(attribute->asVectorContainerAttribute(), nullptr);
    EXPECT_EQ(attribute->type(), Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::ColorPMA);
    EXPECT_EQ(attribute->asVectorContainerAttribute()->size(), inReplica);
  }
  EXPECT_EQ(serverRoot->intAttributeValue("reset-color-presets-request"), 0);
  EXPECT_EQ(other->resetColorPresetsRequest.value(), 0);
}

// An item added by a client is pinned by the server once the canvas has
// been left alone for the delay; an orphan slide disappears.
TEST_F(CanvasOperatorsSync, ItemsPinAndOrphanSlidesGo)
{
  auto manager = canvasManager();
  auto a = openInProcess(*manager);
  auto document = createDocument(*a, QStringLiteral("Pinning canvas"), OpsDocumentType);
  ASSERT_TRUE(document);
  SharedCanvas* canvas = canvasOf(*document);
  ASSERT_NE(canvas, nullptr);
  ASSERT_TRUE(pump([&] { return canvas->presentations() != nullptr; }));

  auto* note = new Note();
  note->initName();
  const QByteArray noteName = note->name();
  auto committed = add(*document, *canvas, note);
  ASSERT_TRUE(wait(committed));
  ASSERT_EQ(failureText(committed), "ok");
  auto* inReplica = dynamic_cast<Note*>(canvas->attribute(noteName));
  ASSERT_NE(inReplica, nullptr);
  EXPECT_FALSE(inReplica->pinned().value());
  EXPECT_TRUE(pump([&] { return inReplica->pinned().value(); }, std::chrono::seconds(10)));

  // A slide that shows a node no canvas holds.
  PresentationContainer* container = canvas->presentations();
  Presentation* show = container->createPresentation(QStringLiteral("Tour"));
  PresentationSlide* orphan = show->createSlide(QByteArray("00000000-0000-4000-8000-000000000000"), 1.0f);
  ASSERT_NE(orphan, nullptr);
  const QByteArray orphanName = orphan->name();
  ASSERT_TRUE(flushAll({a.get()}));
  EXPECT_TRUE(pump([&] { return show->attribute(orphanName) == nullptr; }, std::chrono::seconds(10)));
  // The slide that shows the note stays.
  PresentationSlide* kept = show->createSlide(*inReplica, 2.0f);
  ASSERT_NE(kept, nullptr);
  const QByteArray keptName = kept->name();
  ASSERT_TRUE(flushAll({a.get()}));
  ASSERT_TRUE(flushAll({a.get()}));
  EXPECT_NE(show->attribute(keptName), nullptr);
}
