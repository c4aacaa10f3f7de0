// Fabrel/documents/ClientState.hpp - the client-state document ("client-state"): what
// one display client shows in its workspaces and how it routes video, and
// through which the server, the REST API and other clients ask it to show
// something else. The server checks every change to it with the client-state
// change rules (Tandel::ClientStateChangeHandler).
#pragma once

#include <Tandel/elements/Element.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Geomi/SizeT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class ElementFactory;
}

namespace Fabrel
{
  /// "tessary_client_state": the root of a client-state document.
  class ClientState : public Tandel::Element
  {
  public:
    ClientState();
    ~ClientState() override;

    /// "client-state".
    static QByteArray documentType();
    /// The element factory of the document type, built once per process on
    /// the first call (from any thread) and kept until the process ends.
    static std::shared_ptr<Tandel::ElementFactory> elementFactory();
  };

  /// "tessary_workspace": one workspace of a display client, a direct child
  /// of the root. "command", "pinned", "workspace-name", "view-location",
  /// "view-scale" and "info-panel-visible" follow "owner" on the server; the
  /// other attributes only the document's creator may change.
  class Workspace : public Tandel::Element
  {
  public:
    Workspace();
    ~Workspace() override;

    /// Components "width" and "height"; negative means not set.
    Attrix::AttributeT<Geomi::SizeT<float>> size;
    Attrix::AttributeLocation2f location;
    Attrix::AttributeT<QString> canvasId;
    /// Components "canvas-width" and "canvas-height"; negative means not set.
    Attrix::AttributeT<Geomi::SizeT<float>> canvasSize;
    /// "open" while a canvas is open in the workspace.
    Attrix::AttributeT<QString> workspaceState;
    /// -1 for none.
    Attrix::AttributeT<int> workspaceIndex;
    Attrix::AttributeT<QString> userEmail;
    Attrix::AttributeT<QString> serverId;
    Attrix::AttributeT<bool> pinned;
    Attrix::AttributeT<QString> workspaceName;
    Attrix::AttributeLocation2f viewLocation;
    Attrix::AttributeT<float> viewScale;
    Attrix::AttributeT<bool> infoPanelVisible;
    /// User id of the owner; 0 for none.
    Attrix::AttributeT<int> owner;
    /// Canvas id, user e-mail and server id joined by ":"; empty for none.
    Attrix::AttributeT<QString> command;
  };
} // namespace Fabrel
