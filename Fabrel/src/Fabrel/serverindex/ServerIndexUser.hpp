// Fabrel/serverindex/ServerIndexUser.hpp - the user mirror of a client's replica of the
// server index: the container "user_container" below the document's
// transient root and one "user" per account, named by its decimal user id.
// The server writes the mirror; the replica never sends changes of it.
#pragma once

#include <Tandel/elements/Element.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Attrix/Event.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ClientToServerConnection;
}

namespace Fabrel
{
  /// One account ("user"). Its listeners tell the server index's
  /// `userChanged` about every change that can matter to access or display.
  class User : public Tandel::Element
  {
  public:
    User();
    ~User() override;

    /// The element name read as a decimal number; 0 when it is none.
    [[nodiscard]] int userId() const;

    Attrix::AttributeT<QString> fullName;
    Attrix::AttributeT<QString> email;
    Attrix::AttributeT<bool> isAdmin;
    Attrix::AttributeT<bool> isBlocked;
    /// The ids of the user's groups.
    Attrix::AttributeVectorContainer<int> groups;
    /// By default (default layer) the avatar colour of "email"; a value the
    /// server or a client set on a higher layer wins.
    Attrix::AttributeT<Torvik::ColorPMA> avatarColor;

  private:
    void emailChanged();
    void blockedChanged();
    /// Raises `ServerIndex::userChanged` of the replica's index with this
    /// user; nothing outside a server-index replica.
    void raiseUserChanged();

    uint64_t m_groupsListener = 0;
  };

  /// "user_container": its children are the users.
  class UserContainer : public Tandel::Element
  {
  public:
    UserContainer();
    ~UserContainer() override;

    /// The child named by the id in decimal, when it is a user; null
    /// otherwise.
    [[nodiscard]] User* findUserById(int id) const;

    /// Raised with the client connection whose replica saw the guest
    /// account (user 100) blocked or unblocked, and the new "is-blocked".
    static Attrix::Event<std::shared_ptr<Tandel::ClientToServerConnection>, bool> onGuestBlocked;
  };
} // namespace Fabrel
