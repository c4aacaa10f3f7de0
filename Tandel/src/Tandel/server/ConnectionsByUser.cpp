#include <Tandel/server/ConnectionsByUser.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>

#include <QtCore/QHash>

#include <unordered_map>
#include <vector>

namespace Tandel
{
  namespace
  {
    /// True when the records differ at most in what a connection does not
    /// act on: the last-login time (a sign-in's bookkeeping) and the server
    /// id (set per connection by the handshake).
    bool sameButBookkeeping(const User& shown, const User& changed)
    {
      User compared = changed;
      compared.lastLogin = shown.lastLogin;
      compared.serverId = shown.serverId;
      return compared == shown;
    }
  } // namespace

  class ConnectionsByUser::D
  {
  public:
    struct Entry
    {
      /// Keyed by address, so a removal costs the same however many
      /// connections the user has (all guests are one user).
      std::unordered_map<const ServerToClientConnection*, std::weak_ptr<ServerToClientConnection>> connections;
      /// The record every connection of the entry holds, but for the
      /// bookkeeping fields; what a change is compared with.
      User shown;
      /// A connection was entered with a record that differs from `shown`
      /// (made from an older or newer read): the next change reaches them all.
      bool mixed = false;
    };

    QHash<int32_t, Entry> users;

    /// Strong references first: a connection that stops may leave the entry
    /// while the others are still to be told.
    static std::vector<std::shared_ptr<ServerToClientConnection>> alive(const Entry& entry)
    {
      std::vector<std::shared_ptr<ServerToClientConnection>> list;
      list.reserve(entry.connections.size());
      for (const auto& [address, weak] : entry.connections)
      {
        if (auto connection = weak.lock())
          list.push_back(std::move(connection));
      }
      return list;
    }
  };

  ConnectionsByUser::ConnectionsByUser() : d(std::make_shared<D>()) {}

  ConnectionsByUser::~ConnectionsByUser() = default;

  void ConnectionsByUser::attach(UserManager& users, Async::Executor* main)
  {
    const std::weak_ptr<D> owner = d;
    users.onUserUpdated.addListener(owner, main,
                                    [this](User user, bool forcedReset) { userUpdated(user, forcedReset); });
    users.onUserDeleted.addListener(owner, main, [this](int32_t id) { userDeleted(id); });
  }

  void ConnectionsByUser::add(const std::shared_ptr<ServerToClientConnection>& connection, const User& user)
  {
    if (!connection)
      return;
    const bool first = !d->users.contains(user.id);
    D::Entry& entry = d->users[user.id];
    if (first)
      entry.shown = user;
    else if (!sameButBookkeeping(entry.shown, user))
      entry.mixed = true;
    entry.connections.emplace(connection.get(), connection);
  }

  void ConnectionsByUser::remove(const ServerToClientConnection* connection, int32_t userId)
  {
    const auto it = d->users.find(userId);
    if (it == d->users.end())
      return;
    it->connections.erase(connection);
    if (it->connections.empty())
      d->users.erase(it);
  }

  void ConnectionsByUser::userUpdated(const User& user, bool forcedReset)
  {
    const auto it = d->users.find(user.id);
    if (it == d->users.end())
      return;
    if (!forcedReset && !it->mixed && sameButBookkeeping(it->shown, user))
    {
      it->shown.lastLogin = user.lastLogin;
      return;
    }
    it->shown = user;
    it->mixed = false;
    for (const auto& connection : D::alive(*it))
      connection->onUserChanged(user, forcedReset);
  }

  void ConnectionsByUser::userDeleted(int32_t userId)
  {
    const auto it = d->users.constFind(userId);
    if (it == d->users.cend())
      return;
    for (const auto& connection : D::alive(*it))
      connection->onUserDeleted(userId);
  }
} // namespace Tandel
