// ItemTestSupport.cpp - the item factory of the tests.
#include "ItemTestSupport.hpp"

#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/CanvasLink.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>

namespace ItemTest
{
  // Returns a new factory on each call, so registrations made by one test cannot reach another.
  // The caller shares ownership through the returned pointer.
  std::shared_ptr<Tandel::ElementFactory> itemFactory()
  {
    using namespace Fabrel;
    auto factory = std::make_shared<Tandel::ElementFactory>();
    // The class and the type name on each line must belong together, since the tests compare the
    // class that create() makes with the one expected for that name. SharedCanvasFactory also
    // selects which attribute groups are attached. The eleven types are the ten of classCases()
    // plus the anchor; a class added there needs its line here too.
    registerItemType<Anchor>(*factory, "tessary_anchor", SharedCanvasFactory);
    registerItemType<Note>(*factory, "tessary_note", SharedCanvasFactory);
    registerItemType<Connector>(*factory, "tessary_connector", SharedCanvasFactory);
    registerItemType<ConnectorContainer>(*factory, "tessary_connector_container", SharedCanvasFactory);
    registerItemType<Asset>(*factory, "tessary_asset", SharedCanvasFactory);
    registerItemType<ImageAsset>(*factory, "tessary_image_asset", SharedCanvasFactory);
    registerItemType<PDFAsset>(*factory, "tessary_pdf_asset", SharedCanvasFactory);
    registerItemType<VideoAsset>(*factory, "tessary_video_asset", SharedCanvasFactory);
    registerItemType<Annotation>(*factory, "tessary_annotation", SharedCanvasFactory);
    registerItemType<CanvasBackground>(*factory, "tessary_canvas_background", SharedCanvasFactory);
    registerItemType<CanvasLink>(*factory, "tessary_canvas_link", SharedCanvasFactory);
    return factory;
  }
} // namespace ItemTest
