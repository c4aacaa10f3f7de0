// Fabrel/documents/ClientState.cpp - client-state roots, workspaces and the factory.
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/items/FactoryOnce.hpp>

#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>

#include <Tandel/elements/ElementFactory.hpp>

#include <Torvik/sync/Mutex.hpp>

#include <atomic>

namespace Fabrel
{
  namespace
  {
    /// Stored model elements.
    constexpr uint32_t ClientStateFlags = 1;

    // Builds the factory that ClientState::elementFactory() hands out. Each class is bound to its
    // type string here, and the string given to setDocumentRootType has to stay the one
    // ClientState is registered under.
    std::shared_ptr<Tandel::ElementFactory> clientStateFactory()
    {
      auto factory = std::make_shared<Tandel::ElementFactory>();
      factory->registerElementType<ClientState>("tessary_client_state");
      factory->registerElementType<Workspace>("tessary_workspace");
      factory->registerElementType<VideoOutputMap>("client_state_video_map");
      factory->registerElementType<VideoOutputSink2>("client_state_video_output_sink");
      factory->registerElementType<VideoInputMap>("client_state_video_input_map");
      factory->registerElementType<VideoInput>("client_state_video_input");
      // A client that creates a client-state document gives it this root.
      factory->setDocumentRootType<ClientState>("tessary_client_state");
      return factory;
    }
  } // namespace

  ClientState::ClientState() { setFlags(ClientStateFlags); }

  ClientState::~ClientState() = default;

  QByteArray ClientState::documentType() { return QByteArrayLiteral("client-state"); }

  std::shared_ptr<Tandel::ElementFactory> ClientState::elementFactory()
  {
    // Both objects are static so that every call passes the same flag and the same pointer to
    // factoryOnce. They are local to this function, so the client-state factory shares no state
    // with the factories of other document types.
    static std::atomic<bool> built{false};
    static std::shared_ptr<Tandel::ElementFactory> factory;
    return factoryOnce(built, factory, clientStateFactory);
  }

  // Passing `this` and a name ties each attribute to the workspace. The two sizes and the index
  // start at -1 because 0 could be a real value; "owner" can start at 0 because that already means
  // none.
  Workspace::Workspace()
    : size(this, "size", Geomi::SizeT<float>(-1.0f, -1.0f)),
      location(this, "location", Geomi::Vector2f(0.0f, 0.0f)),
      canvasId(this, "canvas-id", QString()),
      canvasSize(this, "canvas-size", Geomi::SizeT<float>(-1.0f, -1.0f)),
      workspaceState(this, "workspace-state", QString()),
      workspaceIndex(this, "workspace-index", -1),
      userEmail(this, "user-email", QString()),
      serverId(this, "server-id", QString()),
      pinned(this, "pinned", false),
      workspaceName(this, "workspace-name", QString()),
      viewLocation(this, "view-location", Geomi::Vector2f(0.0f, 0.0f)),
      viewScale(this, "view-scale", 0.0f),
      infoPanelVisible(this, "info-panel-visible", false),
      owner(this, "owner", 0),
      command(this, "command", QString())
  {
    setFlags(ClientStateFlags);
    // Component 0 is the width and component 1 the height. The canvas size gets prefixed names, so
    // a component's name alone tells which of the workspace's two sizes it belongs to.
    size.component(0)->setName("width");
    size.component(1)->setName("height");
    canvasSize.component(0)->setName("canvas-width");
    canvasSize.component(1)->setName("canvas-height");
  }

  Workspace::~Workspace() = default;
} // namespace Fabrel
