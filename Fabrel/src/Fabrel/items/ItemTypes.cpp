// Fabrel/items/ItemTypes.cpp - the element type table.
#include <Fabrel/items/ItemTypes.hpp>

#include <cstring>
#include <map>

namespace Fabrel
{
  namespace
  {
    // Short names for the bits, to keep the table rows on one line. They combine with |, so S | P
    // is 1 + 8 = 9 and registers a type with both the shared-canvas and the personal-folder
    // factory.
    constexpr uint32_t S = SharedCanvasFactory;
    constexpr uint32_t C = ClientStateFactory;
    constexpr uint32_t I = ServerIndexFactory;
    constexpr uint32_t P = PersonalFolderFactory;
    constexpr uint32_t A = CodedActionFactory;
    using G = GroupKind;
  }

  // The table is built on the first call and never changed, so the row pointers that findItemType
  // and findItemClass return stay valid.
  const std::vector<ItemType>& itemTypes()
  {
    // Columns follow the members of ItemType: class name, type name, factories, flags, groups. The
    // flags must agree with what the constructor passes to its base: Presentation has 1 here and
    // passes PresentationFlags, while PresentationSlide has 0 and passes SlideFlags. Type names
    // must stay unique, because findItemType stops at the first match. The order of rows matters
    // where a class has two.
    static const std::vector<ItemType> table = {
      // The canvas items.
      {"Fabrel::Anchor", "tessary_anchor", S, 0, G::Movement},
      {"Fabrel::Note", "tessary_note", S | P, 0, G::MovementText},
      {"Fabrel::Connector", "tessary_connector", S, 3, G::Movement},
      {"Fabrel::ConnectorContainer", "tessary_connector_container", S, 0, G::None},
      {"Fabrel::Folder", "tessary_folder", S | P, 0, G::None},
      {"Fabrel::FolderItem", "tessary_folder_item", S | P, 0, G::None},
      {"Fabrel::Group", "group", I, 3, G::None},
      {"Fabrel::GroupContainer", "group_container", I, 3, G::None},
      {"Fabrel::Asset", "tessary_asset", S | P, 0, G::MovementModel},
      {"Fabrel::ImageAsset", "tessary_image_asset", S | P, 0, G::Movement},
      {"Fabrel::PDFAsset", "tessary_pdf_asset", S | P, 0, G::Movement},
      {"Fabrel::VideoAsset", "tessary_video_asset", S | P, 0, G::Movement},
      {"Fabrel::Annotation", "tessary_annotation", S | P, 1, G::None},
      {"Fabrel::CanvasBackground", "tessary_canvas_background", S, 1, G::None},
      {"Fabrel::Browser", "tessary_browser", S | P, 0, G::Movement},
      {"Fabrel::Table", "tessary_table", S | P, 0, G::Movement},
      {"Fabrel::TableCell", "tessary_table_cell", S | P, 0, G::IgnoredMovement},
      {"Fabrel::QuillonAction", "quillon_action", A, 1, G::None},
      {"Fabrel::QuillonActionMap", "quillon_action_map", A, 1, G::None},
      {"Fabrel::QuillonFolder", "tessary_personal_folder", P, 0, G::None},
      {"Fabrel::Presentation", "tessary_presentation", S, 1, G::None},
      {"Fabrel::PresentationContainer", "tessary_presentation_container", S, 1, G::None},
      {"Fabrel::PresentationSlide", "tessary_presentation_slide", S, 0, G::None},
      {"Fabrel::RdpConnection", "tessary_rdp_connection", S, 0, G::Movement},
      {"Fabrel::VideoStream", "", 0, 0, G::None},
      {"Fabrel::IPVideoStream", "tessary_video_ip_stream", S, 0, G::Movement},
      {"Fabrel::ScreenShareStream", "tessary_video_screen_share_stream", S, 0, G::Movement},
      {"Fabrel::AuxPcStream", "tessary_video_aux_pc_stream", S, 0, G::Movement},
      {"Fabrel::VideoOutputAnchor", "tessary_video_output_anchor", S, 0, G::Movement},
      {"Fabrel::VideoOutputMap", "tessary_video_output_map", S, 1, G::Movement},
      {"Fabrel::VideoOutputMap", "client_state_video_map", C, 1, G::Movement},
      {"Fabrel::VideoOutputSink", "tessary_video_output_sink", S, 0, G::Movement},
      {"Fabrel::VideoOutputSink2", "client_state_video_output_sink", C, 1, G::None},
      {"Fabrel::VideoInputMap", "client_state_video_input_map", C, 1, G::None},
      {"Fabrel::VideoInput", "client_state_video_input", C, 1, G::None},
      {"Fabrel::CanvasLink", "tessary_canvas_link", S | P, 0, G::Movement},
      // The documents and the other classes of the workspace documents.
      {"Fabrel::SharedCanvas", "tessary_shared_canvas", S, 1, G::Movement},
      {"Fabrel::Bookmark", "tessary_bookmark", S, 1, G::Movement},
      {"Fabrel::BookmarkContainer", "tessary_bookmark_container", S, 1, G::Movement},
      {"Fabrel::Connection", "tessary_connection", S, 1, G::None},
      {"Fabrel::Leadership", "tessary_leadership", S, 0, G::None},
      {"Fabrel::Interaction", "tessary_interaction", S, 1, G::None},
      {"Fabrel::View", "tessary_view", S, 1, G::None},
      {"Fabrel::TransientRoot", "node", S, 0, G::None},
      {"Fabrel::ClientState", "tessary_client_state", C, 1, G::None},
      {"Fabrel::Workspace", "tessary_workspace", C, 1, G::None},
      {"Fabrel::UserContainer", "user_container", C, 3, G::None},
      {"Fabrel::User", "user", C, 3, G::None},
      {"Fabrel::ServerIndex", "server_index", I, 0, G::None},
      {"Fabrel::ServerIndexFolder", "server_index_folder", I, 0, G::None},
      {"Fabrel::CanvasDocument", "canvas_document", I, 0, G::None},
    };
    return table;
  }

  const ItemType* findItemType(const QByteArray& typeName)
  {
    // The row of "Fabrel::VideoStream" has an empty type name, so without this test an empty query
    // would find that row instead of null.
    if (typeName.isEmpty())
      return nullptr;
    // A plain scan that compares whole names, case included; "tessary_video" finds nothing
    // although several names begin with it.
    for (const ItemType& row : itemTypes())
      if (typeName == row.typeName)
        return &row;
    return nullptr;
  }

  const ItemType* findItemClass(const QByteArray& className)
  {
    // Table order decides for a class with two rows: "Fabrel::VideoOutputMap" gives the
    // "tessary_video_output_map" row, and "client_state_video_map" can be reached only through
    // findItemType.
    for (const ItemType& row : itemTypes())
      if (className == row.className)
        return &row;
    return nullptr;
  }

  const QList<QByteArray>& movementAttributeNames()
  {
    // One shared list for the whole process; makeAttributeGroups works on a copy of it, so these
    // four names stay as they are.
    static const QList<QByteArray> names = {"location", "size", "scale", "depth"};
    return names;
  }

  // Each call makes a new object, so two calls with the same kind share nothing. Use
  // sharedCanvasAttributeGroups where several factories must hold the same object.
  Tandel::AttributeGroupsPtr makeAttributeGroups(GroupKind kind)
  {
    if (kind == GroupKind::None)
      return nullptr;
    auto groups = std::make_shared<Tandel::AttributeGroups>();
    // A copy, because the cases below append to it. With a reference to the shared list, "text"
    // would end up in the groups of every type made later.
    QList<QByteArray> lock = movementAttributeNames();
    switch (kind)
    {
    case GroupKind::None:
      break;
    case GroupKind::Movement:
      groups->addLockGroup(lock);
      break;
    case GroupKind::MovementText:
      // The lock group gets five names here: the four movement names and then "text". They go in
      // as a single group, not as two.
      groups->addLockGroup(lock << QByteArrayLiteral("text"));
      break;
    case GroupKind::MovementModel:
      groups->addLockGroup(lock << QByteArrayLiteral("model-yaw") << QByteArrayLiteral("model-pitch"));
      break;
    case GroupKind::IgnoredMovement:
      // These are the same four names as in movementAttributeNames, but written out here, so a
      // name added there does not reach this case by itself.
      for (const char* name : {"depth", "location", "scale", "size"})
        groups->ignoredAttributes().addAttribute(name);
      break;
    }
    return groups;
  }
} // namespace Fabrel

namespace Fabrel
{
  Tandel::AttributeGroupsPtr sharedCanvasAttributeGroups(const QByteArray& typeName)
  {
    // Filled once for every shared-canvas type; read-only afterwards, so
    // concurrent readers need no lock.
    static const std::map<QByteArray, Tandel::AttributeGroupsPtr> groups = [] {
      // Types of kind None are entered too, with a null pointer. "tessary_folder" is therefore
      // present with null and "group", which only the server index registers, is absent; the
      // lookup below returns null for both.
      std::map<QByteArray, Tandel::AttributeGroupsPtr> made;
      // Rows without the shared-canvas bit are passed over, so "client_state_video_map" gets no
      // entry although its row names a group kind.
      for (const ItemType& row : itemTypes())
        if ((row.factories & SharedCanvasFactory) && row.typeName[0] != '\0')
          made.emplace(QByteArray(row.typeName), makeAttributeGroups(row.groups));
      return made;
    }();
    // Each lookup of a name hands out the same object, whereas registerItemType makes a fresh one
    // for each registration.
    auto it = groups.find(typeName);
    return it == groups.end() ? nullptr : it->second;
  }
} // namespace Fabrel
