// Callory/requests/ElementTypeIndex.cpp - element type to element class.
#include <Callory/requests/ElementTypeIndex.hpp>

#include <Callory/core/ElementTags.hpp>

#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <array>

namespace Callory
{
  // Translates a numeric element type into the C++ class identity that models use as a key, by
  // position in a constant table. The table is built on the first call, and the language makes
  // that initialisation thread-safe; later calls only read it. Since std::type_index has no
  // default constructor, a list shorter than the declared size does not compile, and neither does
  // a longer one. A wrong order does compile and would send requests to the wrong class, so a new
  // type needs its entry at its own value and a larger size.
  std::type_index elementTypeIndex(GoElementType type)
  {
    // Indexed by the element type's value.
    static const std::array<std::type_index, 25> classes{
      typeid(Fabrel::AnyWidget),         // GCI_ANY_WIDGET
      typeid(Fabrel::Anchor),            // GCI_ANCHOR_WIDGET
      typeid(Fabrel::Browser),           // GCI_BROWSER_WIDGET
      typeid(Fabrel::Note),              // GCI_NOTE_WIDGET
      typeid(Fabrel::ImageAsset),        // GCI_IMAGE_WIDGET
      typeid(Fabrel::PDFAsset),          // GCI_PDF_WIDGET
      typeid(Fabrel::VideoAsset),        // GCI_VIDEO_WIDGET
      typeid(Fabrel::ScreenShareStream), // GCI_VIDEO_INPUT_WIDGET
      typeid(Fabrel::CanvasBackground),  // GCI_CANVAS_BACKGROUND
      typeid(Fabrel::Connector),         // GCI_CONNECTOR
      typeid(Fabrel::ClientState),       // GCI_CLIENT_STATE
      typeid(Fabrel::Workspace),         // GCI_WORKSPACE
      typeid(Fabrel::VideoOutputSink2),  // GCI_VIDEO_OUTPUT
      typeid(Fabrel::VideoInput),        // GCI_VIDEO_INPUT
      typeid(Fabrel::ServerIndexFolder), // GCI_SERVER_INDEX_FOLDER
      typeid(GroupMember),               // GCI_GROUP_MEMBER
      typeid(ServerConfigSetting),       // GCI_SERVER_CONFIG_SETTING
      typeid(ApiToken),                  // GCI_API_TOKEN
      typeid(AuditLogEvent),             // GCI_AUDIT_LOG_EVENT
      typeid(Upload),                    // GCI_UPLOAD
      typeid(Fabrel::IPVideoStream),     // GCI_IP_VIDEO_WIDGET
      typeid(Fabrel::RdpConnection),     // GCI_RDP_WIDGET
      typeid(Fabrel::Table),             // GCI_TABLE_WIDGET
      typeid(Fabrel::TableCell),         // GCI_TABLE_CELL
      typeid(Fabrel::Annotation),        // GCI_ANNOTATION
    };
    // Valid values run from 0 to 24: 3 gives Note and 24 gives Annotation, while -1 and 25 end
    // here. The class returned is an ordinary key, so an unknown type raises no error at this
    // point.
    if (type < 0 || size_t(type) >= classes.size())
      return typeid(Fabrel::BadWidget);
    return classes[size_t(type)];
  }
} // namespace Callory
