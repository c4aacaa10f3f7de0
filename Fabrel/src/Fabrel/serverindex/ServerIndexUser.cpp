// Fabrel/serverindex/ServerIndexUser.cpp - the user mirror of a server-index replica.
#include <Fabrel/serverindex/ServerIndexUser.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/base/DerivedColors.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/formats/Color.hpp>

#include <QtCore/QByteArray>

namespace Fabrel
{
  namespace
  {
    /// Element flags of the mirror: the client follows neither host changes
    /// nor local value changes of it.
    constexpr uint32_t UserMirrorFlags = 3;
    /// The guest account.
    constexpr int GuestUserId = 100;
  } // namespace

  Attrix::Event<std::shared_ptr<Tandel::ClientToServerConnection>, bool> UserContainer::onGuestBlocked;

  User::User()
    : fullName(this, "full-name", QString()),
      email(this, "email", QString()),
      isAdmin(this, "is-admin", false),
      isBlocked(this, "is-blocked", false),
      groups(this, "groups"),
      avatarColor(this, "avatar-color", Torvik::ColorPMA(Tandel::randomAvatarColor(QString())))
  {
    setFlags(UserMirrorFlags);
    // Display and access listeners sit on CHANGE_ROLE of each attribute. Email and block state go
    // through methods of their own because they do more than announce the user.
    email.addListener([this] { emailChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    isBlocked.addListener([this] { blockedChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    fullName.addListener([this] { raiseUserChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    isAdmin.addListener([this] { raiseUserChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    avatarColor.addListener([this] { raiseUserChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    // The list reports a whole replaced value through its own listener list, so the returned id is
    // kept for the destructor to remove the listener.
    m_groupsListener = groups.eventListenerList().addListener(Attrix::AttributeEvent::VALUE_REPLACED,
                                                              [this](Attrix::AttributeEvent) { raiseUserChanged(); });
    addListener(
      [this] {
        // A user in destruction also changes host; without this check listeners would be handed a
        // pointer to a half-destroyed object.
        if (!isBeingDestroyed())
          raiseUserChanged();
      },
      Attrix::Attribute::HOST_CHANGE_ROLE);
  }

  // The body runs before the members are destroyed, so "groups" still exists here.
  User::~User() { groups.eventListenerList().removeListener(m_groupsListener); }

  int User::userId() const
  {
    // A name "42" gives 42, "guest" gives 0.
    bool ok = false;
    const int id = name().toInt(&ok);
    return ok ? id : 0;
  }

  void User::emailChanged()
  {
    // The default layer: a colour set above it still shows.
    avatarColor.setValue(Torvik::ColorPMA(Tandel::randomAvatarColor(email.value())), Attrix::Attribute::DEFAULT);
    // Raised here as well because a colour on a higher layer can hide the new default and leave
    // the effective avatar colour unchanged.
    raiseUserChanged();
  }

  void User::blockedChanged()
  {
    // Announced for every account before the guest check; only user 100 goes on to the static
    // event.
    raiseUserChanged();
    if (userId() != GuestUserId)
      return;
    // A user outside a document has no connection to report, so the guest event is skipped.
    const auto document = documentConnection();
    auto connection = document ? document->connection() : nullptr;
    if (connection)
      UserContainer::onGuestBlocked.raise(std::move(connection), isBlocked.value());
  }

  void User::raiseUserChanged()
  {
    const auto document = documentConnection();
    if (!document)
      return;
    // A document with another kind of root gives null here and nothing is raised.
    if (auto* index = dynamic_cast<ServerIndex*>(&document->documentRoot()))
      index->userChanged.raise(this);
  }

  UserContainer::UserContainer() { setFlags(UserMirrorFlags); }

  UserContainer::~UserContainer() = default;

  // Id 7 looks up "7". A child named "007" reads as id 7 in userId() but is not found here.
  User* UserContainer::findUserById(int id) const { return dynamic_cast<User*>(attribute(QByteArray::number(id))); }
} // namespace Fabrel
