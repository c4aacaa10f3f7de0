// Fabrel/canvas/SharedCanvas.cpp - the canvas root, its built-in colour lists and
// the canvas element factory.
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/FactoryOnce.hpp>

#include <Fabrel/canvas/Bookmark.hpp>
#include <Fabrel/canvas/BookmarkContainer.hpp>
#include <Fabrel/canvas/Connection.hpp>
#include <Fabrel/canvas/Interaction.hpp>
#include <Fabrel/canvas/Leadership.hpp>
#include <Fabrel/canvas/TransientRoot.hpp>
#include <Fabrel/canvas/View.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/CanvasLink.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Presentation.hpp>
#include <Fabrel/items/PresentationSlide.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/items/VideoStream.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <algorithm>
#include <atomic>
#include <initializer_list>

namespace Fabrel
{
  namespace
  {
    // Implements the root element of a canvas and the factory that maps type names to the classes
    // of the elements in and around it. The root finds its fixed children by name on each call and
    // caches none, so a result is null when the child is absent or of another class. The built-in
    // colour lists serve both the constructor here and effectiveColorPresetDefaults, which falls
    // back on them. The factory is requested through elementFactory, which keeps one shared
    // instance.
    constexpr uint32_t CanvasFlags = 1;
    // Must stay equal to the name SharedCanvas is registered under in buildFactory, since
    // setDocumentRootType is called with it on the understanding that the name is already known.
    const QByteArray RootType = QByteArrayLiteral("tessary_shared_canvas");

    // Parses each text as a Color and converts it to ColorPMA, keeping the order given.
    std::vector<Torvik::ColorPMA> parsedColors(std::initializer_list<const char*> texts)
    {
      std::vector<Torvik::ColorPMA> colors;
      colors.reserve(texts.size());
      for (const char* text : texts)
        colors.emplace_back(Torvik::Color(text));
      return colors;
    }

    template <typename T>
    T* childAs(const SharedCanvas& canvas, const char* name)
    {
      // fromRawData wraps the characters without copying them, so `name` has to stay alive during
      // the lookup; the callers pass string literals, which live as long as the program.
      return dynamic_cast<T*>(canvas.attribute(QByteArray::fromRawData(name, int(qstrlen(name)))));
    }

    // Registers `T` with the groups the shared-canvas table gives the name:
    // one groups object per type name, shared with the other factories that
    // take the same type's groups.
    template <typename T>
    void add(Tandel::ElementFactory& factory, const char* typeName)
    {
      // This constructor copies the text, unlike fromRawData in childAs, so the name may outlive
      // the argument.
      const QByteArray name(typeName);
      factory.registerElementType<T>(name, sharedCanvasAttributeGroups(name));
    }

    std::shared_ptr<Tandel::ElementFactory> buildFactory()
    {
      // Each class is paired with its name by hand. A new element type needs its own line here,
      // under the same name that sharedCanvasAttributeGroups is asked for.
      auto factory = std::make_shared<Tandel::ElementFactory>();
      add<Anchor>(*factory, "tessary_anchor");
      add<Annotation>(*factory, "tessary_annotation");
      add<Browser>(*factory, "tessary_browser");
      add<Bookmark>(*factory, "tessary_bookmark");
      add<BookmarkContainer>(*factory, "tessary_bookmark_container");
      add<Asset>(*factory, "tessary_asset");
      add<CanvasLink>(*factory, "tessary_canvas_link");
      add<ImageAsset>(*factory, "tessary_image_asset");
      add<Note>(*factory, "tessary_note");
      add<PDFAsset>(*factory, "tessary_pdf_asset");
      add<VideoAsset>(*factory, "tessary_video_asset");
      add<IPVideoStream>(*factory, "tessary_video_ip_stream");
      add<ScreenShareStream>(*factory, "tessary_video_screen_share_stream");
      add<AuxPcStream>(*factory, "tessary_video_aux_pc_stream");
      add<SharedCanvas>(*factory, "tessary_shared_canvas");
      // The default constructor makes the one-cell grid.
      add<Table>(*factory, "tessary_table");
      add<TableCell>(*factory, "tessary_table_cell");
      add<VideoOutputAnchor>(*factory, "tessary_video_output_anchor");
      add<VideoOutputMap>(*factory, "tessary_video_output_map");
      add<VideoOutputSink>(*factory, "tessary_video_output_sink");
      add<PresentationContainer>(*factory, "tessary_presentation_container");
      add<Presentation>(*factory, "tessary_presentation");
      add<PresentationSlide>(*factory, "tessary_presentation_slide");
      add<CanvasBackground>(*factory, "tessary_canvas_background");
      add<RdpConnection>(*factory, "tessary_rdp_connection");
      add<Connector>(*factory, "tessary_connector");
      add<ConnectorContainer>(*factory, "tessary_connector_container");
      add<Connection>(*factory, "tessary_connection");
      add<Leadership>(*factory, "tessary_leadership");
      add<Interaction>(*factory, "tessary_interaction");
      add<View>(*factory, "tessary_view");
      add<FolderItem>(*factory, "tessary_folder_item");
      add<Folder>(*factory, "tessary_folder");
      // "node" stays the plain element; the name only names the class of
      // the transient root.
      factory->setTransientRootType<TransientRoot>("node");
      // A client that creates a canvas without a root gives it this one; the
      // name is registered already, so this only sets the creator.
      factory->setDocumentRootType<SharedCanvas>(RootType);
      return factory;
    }
  } // namespace

  SharedCanvas::SharedCanvas()
    : CanvasItem(CanvasFlags),
      anchorIds(this, "anchor-ids"),
      annotationColorPresets(this, "annotation-color-presets"),
      noteBackgroundColorPresets(this, "note-background-color-presets"),
      noteTextColorPresets(this, "note-text-color-presets"),
      connectorColorPresets(this, "connector-color-presets"),
      resetColorPresetsRequest(this, "reset-color-presets-request", 0)
  {
    // Of the four preset lists, only this one is filled here. The annotation list is left alone
    // although it has built-in colours too; those are available through annotationPresetsDefaults.
    noteBackgroundColorPresets.assign(noteBackgroundPresetsDefaults());
    // Gives every constructed canvas a fresh UUID name, so code that needs a particular name has
    // to set it after construction.
    setName(Tandel::generateUuid());
  }

  SharedCanvas::~SharedCanvas() = default;

  CanvasBackground* SharedCanvas::background() const { return childAs<CanvasBackground>(*this, "background"); }

  ConnectorContainer* SharedCanvas::connectors() const { return childAs<ConnectorContainer>(*this, "connectors"); }

  PresentationContainer* SharedCanvas::presentations() const
  {
    return childAs<PresentationContainer>(*this, "presentations");
  }

  Folder* SharedCanvas::uploadFolder() const { return childAs<Folder>(*this, "upload-folder"); }

  void SharedCanvas::removeNullAnchorIds()
  {
    // Works on a copy and writes back only when something was dropped, so a list without zeros
    // causes no change. {4, 0, 7, 0} becomes {4, 7}, and as 2 < 4 it is assigned; {4, 7} is left
    // untouched. The order of the remaining ids is kept.
    std::vector<int64_t> ids = anchorIds.value();
    ids.erase(std::remove(ids.begin(), ids.end(), int64_t(0)), ids.end());
    if (ids.size() < anchorIds.value().size())
      anchorIds.assign(ids);
  }

  QByteArray SharedCanvas::documentType() { return QByteArrayLiteral("zorv-tessary"); }

  QString SharedCanvas::defaultSqlSchemaName() { return QStringLiteral("zorv_tessary"); }

  QString SharedCanvas::fileFormatSuffix(bool withDot)
  {
    return withDot ? QStringLiteral(".zorvtessary") : QStringLiteral("zorvtessary");
  }

  const std::vector<Torvik::ColorPMA>& SharedCanvas::annotationPresetsDefaults()
  {
    // Parsed on the first call, with thread-safe initialisation by the language, and kept until
    // the program ends, so callers may hold the reference.
    static const std::vector<Torvik::ColorPMA> colors =
      parsedColors({"#e7e7f2", "#000000", "#0539db", "#f7f700", "#08c41a", "#f20000"});
    return colors;
  }

  const std::vector<Torvik::ColorPMA>& SharedCanvas::noteBackgroundPresetsDefaults()
  {
    // A change here affects both the list a new canvas starts with and the fallback used when no
    // note backgrounds are configured.
    static const std::vector<Torvik::ColorPMA> colors =
      parsedColors({"#3aaa34", "#1d71b8", "#fcea0f", "#e6332a", "#662583", "#ffffff"});
    return colors;
  }

  std::shared_ptr<Tandel::ElementFactory> SharedCanvas::elementFactory()
  {
    // Both statics are constant-initialised, so no thread can find them half constructed. They
    // persist between calls, which hands factoryOnce the same flag and the same slot each time;
    // call this function rather than buildFactory, which makes a separate factory on every call.
    static std::atomic<bool> built{false};
    static std::shared_ptr<Tandel::ElementFactory> factory;
    return factoryOnce(built, factory, buildFactory);
  }
} // namespace Fabrel
