// Fabrel/canvas/Presence.cpp - the transient tree of an open canvas: the transient
// root, connections, views, interactions and the leadership.
#include <Fabrel/canvas/Connection.hpp>
#include <Fabrel/canvas/Interaction.hpp>
#include <Fabrel/canvas/Leadership.hpp>
#include <Fabrel/canvas/TransientRoot.hpp>
#include <Fabrel/canvas/View.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Attrix/Event.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Geomi/Forward.hpp>
#include <Geomi/Vector2T.hpp>

namespace Fabrel
{
  namespace
  {
    // Tracks who is present on a canvas as a tree of root, connections and views, and reports
    // changes through four events held by the root. Connections and views keep no pointer to the
    // root: they look it up through host() at each change, so a detached node raises nothing.
    // Removal relies on nodes leaving their host while still whole, because the handlers recognise
    // them by dynamic_cast. Interaction and Leadership take no part in these events and only store
    // attributes.
    constexpr uint32_t TransientRootFlags = 0;
    constexpr uint32_t ConnectionFlags = 1;
    constexpr uint32_t ViewFlags = 1;
    constexpr uint32_t InteractionFlags = 1;
    constexpr uint32_t LeadershipFlags = 0;

    const QString NotAvailable = QStringLiteral("<NA>");

    // The children of `node` that are views, in child order.
    std::vector<View*> childViews(const Attrix::Node& node)
    {
      std::vector<View*> views;
      for (const auto& [name, child] : node.attributes())
        if (auto* view = dynamic_cast<View*>(child))
          views.push_back(view);
      return views;
    }
  } // namespace

  // ---- TransientRoot

  struct TransientRoot::D
  {
    // Not raised by the root alone: connections and views reach these through the accessors, which
    // is why those return mutable references.
    Attrix::Event<View*> viewChanged;
    Attrix::Event<View*> viewRemoved;
    Attrix::Event<Connection*> connectionChanged;
    Attrix::Event<Connection*> connectionRemoved;
  };

  TransientRoot::TransientRoot() : m_d(std::make_unique<D>()) { setFlags(TransientRootFlags); }

  TransientRoot::~TransientRoot() = default;

  Attrix::Event<View*>& TransientRoot::onViewChanged() { return m_d->viewChanged; }
  Attrix::Event<View*>& TransientRoot::onViewRemoved() { return m_d->viewRemoved; }
  Attrix::Event<Connection*>& TransientRoot::onConnectionChanged() { return m_d->connectionChanged; }
  Attrix::Event<Connection*>& TransientRoot::onConnectionRemoved() { return m_d->connectionRemoved; }

  std::vector<View*> TransientRoot::views() const
  {
    // Flattened by connection: one holding views a and b followed by one holding c gives a, b, c.
    std::vector<View*> views;
    for (const auto& [name, child] : attributes())
      if (const auto* connection = dynamic_cast<const Connection*>(child))
        for (View* view : connection->views())
          views.push_back(view);
    return views;
  }

  void TransientRoot::attributeRemoved(Attrix::Attribute* attribute)
  {
    Tandel::Element::attributeRemoved(attribute);
    // Succeeds only while the Connection part of the object exists. If the base destructor did the
    // detaching, this would be null and neither event would be raised.
    auto* connection = dynamic_cast<Connection*>(attribute);
    if (!connection)
      return;
    // Only the connection has left, so its views are still its children here. With two views,
    // listeners get viewRemoved twice, then connectionRemoved once. The call may come from
    // ~Connection, so listeners must not keep the pointers.
    for (View* view : connection->views())
      m_d->viewRemoved.raise(view);
    m_d->connectionRemoved.raise(connection);
  }

  // ---- Connection

  Connection::Connection()
    : CanvasElement(ConnectionFlags),
      userName(this, "user-name", QString()),
      installationName(this, "installation-name", QString()),
      userId(this, "user-id", 0)
  {
    // The root is looked up when a value changes, not captured, so the listeners stay valid when
    // the connection is attached, moved or detached later.
    const auto changed = [this] {
      if (TransientRoot* root = transientRoot())
        root->onConnectionChanged().raise(this);
    };
    userName.addListener(changed, Attrix::Attribute::CHANGE_ROLE);
    installationName.addListener(changed, Attrix::Attribute::CHANGE_ROLE);
    userId.addListener(changed, Attrix::Attribute::CHANGE_ROLE);
  }

  Connection::~Connection()
  {
    // While the object is whole: the host's attributeRemoved then announces
    // the views and the connection.
    if (host())
      removeHost();
  }

  std::vector<View*> Connection::views() const { return childViews(*this); }

  QString Connection::longName() const
  {
    const QString& user = userName.value();
    const QString& installation = installationName.value();
    // Both texts go into one arg() call, which replaces in a single pass: a user name that itself
    // contains "%2" stays as typed. "wall" and "lobby" give "wall, lobby".
    if (!user.isEmpty() && !installation.isEmpty())
      return QStringLiteral("%1, %2").arg(user, installation);
    if (!user.isEmpty())
      return user;
    if (!installation.isEmpty())
      return installation;
    return NotAvailable;
  }

  QString Connection::shortName() const
  {
    if (!userName.value().isEmpty())
      return userName.value();
    if (!installationName.value().isEmpty())
      return installationName.value();
    return NotAvailable;
  }

  void Connection::attributeAdded(Attrix::Attribute* attribute)
  {
    CanvasElement::attributeAdded(attribute);
    auto* view = dynamic_cast<View*>(attribute);
    if (!view)
      return;
    // An added view is announced as changed; there is no separate event for adding. Views put into
    // a connection before it joins a root raise nothing here.
    if (TransientRoot* root = transientRoot())
      root->onViewChanged().raise(view);
  }

  void Connection::attributeRemoved(Attrix::Attribute* attribute)
  {
    CanvasElement::attributeRemoved(attribute);
    auto* view = dynamic_cast<View*>(attribute);
    if (!view)
      return;
    // With the connection already off the root this finds none, so views announced by
    // TransientRoot::attributeRemoved are not announced again.
    if (TransientRoot* root = transientRoot())
      root->onViewRemoved().raise(view);
  }

  TransientRoot* Connection::transientRoot() const { return dynamic_cast<TransientRoot*>(host()); }

  // ---- View

  View::View()
    : CanvasItem(ViewFlags),
      followedViewName(this, "followed-view-name", QString()),
      workspaceName(this, "workspace-name", QString()),
      presenting(this, "presenting", QString())
  {
    const auto changed = [this] {
      // Two steps up: view to connection to root. The first host is tested because it is
      // dereferenced; a null second host just makes the cast null.
      Attrix::Node* connection = host();
      if (!connection)
        return;
      if (auto* root = dynamic_cast<TransientRoot*>(connection->host()))
        root->onViewChanged().raise(this);
    };
    // Not "followed-view-name" nor the other item attributes: following
    // another view changes nothing that the root's listeners show.
    workspaceName.addListener(changed, Attrix::Attribute::CHANGE_ROLE);
    presenting.addListener(changed, Attrix::Attribute::CHANGE_ROLE);
    location().addListener(changed, Attrix::Attribute::CHANGE_ROLE);
    size().addListener(changed, Attrix::Attribute::CHANGE_ROLE);
    scale().addListener(changed, Attrix::Attribute::CHANGE_ROLE);
  }

  View::~View()
  {
    // Must happen here, while this is still a View: Connection::attributeRemoved casts to View and
    // would otherwise skip onViewRemoved.
    if (host())
      removeHost();
  }

  Connection* View::connection() const { return dynamic_cast<Connection*>(host()); }

  // ---- Interaction

  struct Interaction::D
  {
    // The attributes are given the interaction as parent, not this struct, which only provides
    // their storage. That works because the CanvasElement base is constructed before m_d and
    // destroyed after it.
    explicit D(Interaction* self)
      : location(self, "location", Geomi::Vector2f(0.0f, 0.0f)),
        interactionType(self, "interaction-type", 0),
        interactionColor(self, "interaction-color", Torvik::ColorPMA(1.0f, 1.0f, 1.0f, 1.0f)),
        interactionTextColor(self, "interaction-text-color", Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 1.0f))
    {
    }

    Attrix::AttributeLocation2f location;
    Attrix::AttributeT<int> interactionType;
    Attrix::AttributeT<Torvik::ColorPMA> interactionColor;
    Attrix::AttributeT<Torvik::ColorPMA> interactionTextColor;
  };

  Interaction::Interaction() : CanvasElement(InteractionFlags), m_d(std::make_unique<D>(this)) {}
  Interaction::~Interaction() = default;

  Attrix::AttributeLocation2f& Interaction::location() { return m_d->location; }
  Attrix::AttributeT<int>& Interaction::interactionType() { return m_d->interactionType; }
  Attrix::AttributeT<Torvik::ColorPMA>& Interaction::interactionColor() { return m_d->interactionColor; }
  Attrix::AttributeT<Torvik::ColorPMA>& Interaction::interactionTextColor() { return m_d->interactionTextColor; }

  // ---- Leadership

  struct Leadership::D
  {
    explicit D(Leadership* self)
      : leaderViewName(self, "leader-view-name", QString()),
        leaderMode(self, "leader-mode", int(NoLeader)),
        leaderStartTime(self, "leader-start-time", Torvik::TimeStamp())
    {
    }

    Attrix::AttributeT<QString> leaderViewName;
    Attrix::AttributeT<int> leaderMode;
    Attrix::AttributeT<Torvik::TimeStamp> leaderStartTime;
  };

  Leadership::Leadership() : CanvasElement(LeadershipFlags), m_d(std::make_unique<D>(this)) {}
  Leadership::~Leadership() = default;

  void Leadership::setLeader(View& view, LeaderMode mode)
  {
    // Keeps the view's name rather than a pointer, so nothing dangles when the view goes away. The
    // three values are separate writes, not one combined change.
    m_d->leaderViewName.setValue(QString::fromUtf8(view.name()), Attrix::Attribute::USER);
    m_d->leaderMode.setValue(int(mode), Attrix::Attribute::USER);
    m_d->leaderStartTime.setValue(Torvik::TimeStamp::currentTime(), Attrix::Attribute::USER);
  }

  void Leadership::releaseLeadership()
  {
    // Writes the same values the constructor starts with, but explicitly on the user layer, over
    // what setLeader put there; the layer is not cleared.
    m_d->leaderViewName.setValue(QString(), Attrix::Attribute::USER);
    m_d->leaderMode.setValue(int(NoLeader), Attrix::Attribute::USER);
    m_d->leaderStartTime.setValue(Torvik::TimeStamp(), Attrix::Attribute::USER);
  }

  QByteArray Leadership::defaultName() { return QByteArrayLiteral("leadership"); }

  Attrix::AttributeT<QString>& Leadership::leaderViewName() { return m_d->leaderViewName; }
  Attrix::AttributeT<int>& Leadership::leaderMode() { return m_d->leaderMode; }
  Attrix::AttributeT<Torvik::TimeStamp>& Leadership::leaderStartTime() { return m_d->leaderStartTime; }
} // namespace Fabrel
