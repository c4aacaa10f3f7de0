// GuestBlockTest.cpp - blocking the reserved guest (id 100) through the same
// update an administrator's "block" sends: the native handshake then refuses
// a guest with "Guest user is blocked" while password and token sign-in go
// on, unblocking admits guests again, and the guest keeps its membership of
// "All Users" throughout.
#include "support/AuthTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  class GuestBlockTest : public AuthTest
  {
  protected:
    /// A guest handshake on the server's native port: the credentials'
    /// result code, text and user id.
    struct GuestAnswer
    {
      int32_t result = -1;
      QString text;
      int32_t userId = -1;
      bool operator==(const GuestAnswer&) const = default;
    };
    GuestAnswer guestHandshake(const QByteArray& token = QByteArray())
    {
      RawEngine::Client client;
      if (!client.connectTo(fixture->server().port()))
        return {-2, client.error(), -1};
      const auto login = client.login(token);
      if (!login)
        return {-3, client.error(), -1};
      return {login->credentials.result, login->credentials.text, login->credentials.userId};
    }

    /// Sets the guest's blocked flag alone, as the administrator.
    void setGuestBlocked(const User& admin, bool blocked)
    {
      UserFields fields;
      fields.blocked = blocked;
      auto updated =
        fixture->settle(auth().updateUser(UserManager::guestUserId(), fields, ActingUser(admin, address())));
      ASSERT_TRUE(updated.hasValue()) << updated.exception().what();
      EXPECT_EQ(updated.value().id, UserManager::guestUserId());
      EXPECT_EQ(updated.value().blocked, blocked);
    }

    qint64 guestInAllUsers()
    {
      return rowCount(QStringLiteral("group_users"), QStringLiteral("user_id = 100 AND group_id = 1"));
    }
  };
} // namespace

// Blocked, the guest is refused with its own text and the code of a blocked
// user; a password sign-in and a handshake with its token still admit that
// user; unblocked, guests come in again. The (100, 1) row never goes.
TEST_P(GuestBlockTest, BlockingTheGuestEndsGuestSignInOnly)
{
  const User admin = fixture->addPlainUser(2701, true);
  const User plain = fixture->addPlainUser(2702);
  EXPECT_EQ(guestHandshake(), (GuestAnswer{0, QString(), 100}));
  EXPECT_EQ(guestInAllUsers(), 1);

  setGuestBlocked(admin, true);
  EXPECT_EQ(guestHandshake(), (GuestAnswer{4, QStringLiteral("Guest user is blocked"), 0}));
  const UserAndPlainToken signedIn = signIn(plain.email);
  ASSERT_FALSE(signedIn.token.plainToken.isEmpty());
  EXPECT_EQ(guestHandshake(signedIn.token.plainToken.toUtf8()).userId, plain.id);
  EXPECT_EQ(guestInAllUsers(), 1);

  setGuestBlocked(admin, false);
  EXPECT_EQ(guestHandshake(), (GuestAnswer{0, QString(), 100}));
  EXPECT_EQ(guestInAllUsers(), 1);
}

// Anything but the flags of the guest stays refused.
TEST_P(GuestBlockTest, OtherGuestFieldsStayRefused)
{
  const User admin = fixture->addPlainUser(2703, true);
  UserFields fields;
  fields.blocked = true;
  fields.fullName = QStringLiteral("Visitor");
  EXPECT_EQ(fixture->failureOf(auth().updateUser(UserManager::guestUserId(), fields, ActingUser(admin, address()))),
            denied("Guest user can't be modified"));
  EXPECT_EQ(guestHandshake(), (GuestAnswer{0, QString(), 100}));
}

INSTANTIATE_TEST_SUITE_P(Storage, GuestBlockTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
