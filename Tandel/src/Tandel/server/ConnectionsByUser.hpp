// Tandel/server/ConnectionsByUser.hpp - the client connections of a server
// by the id of their user, and the one pair of account listeners that
// reaches them.
//
// A change of one user concerns only that user's connections. Were every
// connection to listen to the user manager itself, each raise would post one
// task per connection to the main thread, so the k-th sign-in (which records
// its last-login time through a user change) would cost k tasks and N
// connections N squared. Here one listener per event posts one task, which
// looks up the connections of the user it names. All guests are one user:
// a change that alters nothing a connection holds but the last-login time
// (the bookkeeping of a sign-in) reaches no connection at all, so a guest's
// sign-in costs the same however many guests are connected.
//
// Threads: the main thread only (the listeners run on its executor).
#pragma once

#include <cstdint>
#include <memory>

namespace Async
{
  class Executor;
}

namespace Tandel
{
  class ServerToClientConnection;
  class UserManager;
  struct User;

  class ConnectionsByUser
  {
  public:
    ConnectionsByUser();
    ~ConnectionsByUser();
    ConnectionsByUser(const ConnectionsByUser&) = delete;
    ConnectionsByUser& operator=(const ConnectionsByUser&) = delete;

    /// Listens to `users`' user changes and deletions on `main`; the
    /// listeners end with this object or with `users`, whichever goes first.
    void attach(UserManager& users, Async::Executor* main);

    /// Enters a connection under the id of `user`, the record it was made
    /// with; a connection is entered once.
    void add(const std::shared_ptr<ServerToClientConnection>& connection, const User& user);
    /// Takes the connection off the user's entry; nothing when it is not there.
    void remove(const ServerToClientConnection* connection, int32_t userId);

    /// What a raise of the user manager's events does once it reached the
    /// main thread (public for the listeners).
    void userUpdated(const User& user, bool forcedReset);
    void userDeleted(int32_t userId);

  private:
    class D;
    std::shared_ptr<D> d;
  };
} // namespace Tandel
