// AuthAdminTest.cpp - administration of users and groups through the
// authentication handler on a started server, in both storage modes: the
// rights of administrators, users acting for themselves or for others,
// blocked, unconfirmed and unapproved callers per operation (the first check
// that fails wins, and a refusal leaves rows and audit log unchanged); the
// rules of account creation (confirmation, approval, the sign-up allow-list
// and its wildcards, re-registration keeping the pending id); group
// administration and the failed forced reset in the audit log; and a blocked
// or reset user's engine connection closed over loopback.
#include "support/AuthTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Each value names one combination of the admin, blocked, approved and confirmation flags that
  // caller() turns into a record. The value with three bad flags at once shows which check comes
  // first, since each of those flags alone would be a reason to refuse.
  enum class Caller
  {
    Admin,
    Plain,
    BlockedPlain,
    BlockedAdmin,
    Unapproved,
    Unconfirmed,
    BlockedUnconfirmedUnapproved,
    BlockedGuest,
  };

  // The parameter taken from AuthTest selects the storage mode, so each test body runs once per
  // mode. The helpers below build callers and field sets, and turn futures into values the tests
  // can compare.
  class AuthAdminTest : public AuthTest
  {
  protected:
    /// The caller's record; stored (with id `id`) unless it is the guest.
    User caller(Caller kind, int32_t id)
    {
      // The guest returns early: its blocked flag is set only on the in-memory copy, and the id
      // argument is ignored. A test must therefore read the id from the returned record and not
      // assume the one it passed in.
      if (kind == Caller::BlockedGuest)
      {
        User guest = UserManager::defaultGuestUserWithoutGroups();
        guest.blocked = true;
        return guest;
      }
      TestUser user;
      user.id = id;
      user.email = QStringLiteral("caller%1@example.com").arg(id);
      user.password = password();
      user.admin = kind == Caller::Admin || kind == Caller::BlockedAdmin;
      user.blocked =
        kind == Caller::BlockedPlain || kind == Caller::BlockedAdmin || kind == Caller::BlockedUnconfirmedUnapproved;
      user.needEmailConfirmation = kind == Caller::Unconfirmed || kind == Caller::BlockedUnconfirmedUnapproved;
      // This flag is the inverse of the others: true is the good state. Every kind not listed here
      // is approved, including the blocked ones, so that a blocked caller is refused for the block
      // and nothing else.
      user.approved = !(kind == Caller::Unapproved || kind == Caller::BlockedUnconfirmedUnapproved);
      return fixture->addUser(user);
    }

    ActingUser acting(const User& user) { return ActingUser(user, address()); }

    // Optional fields are set only when an argument is given. An empty email or password leaves
    // the field unset, which is different from setting it to an empty value, and the tests for
    // accounts without a password depend on that.
    static UserFields named(const QString& fullName, const QString& email = QString(),
                            const QString& clearPassword = QString())
    {
      UserFields fields;
      fields.fullName = fullName;
      if (!email.isEmpty())
        fields.email = email;
      if (!clearPassword.isEmpty())
      {
        // The fields carry a hash object and not the clear text, so the password has to go through
        // setPassword before it is assigned.
        ServerDocumentPassword hash;
        hash.setPassword(clearPassword);
        fields.passwordHash = hash;
      }
      return fields;
    }

    // Settles the future and unwraps its value. An exception is recorded as a non-fatal test
    // failure with its message, and the test goes on with a default-constructed T, so T needs a
    // default constructor and later checks may fail as a consequence.
    template <typename T>
    T await(Async::Future<T>&& future)
    {
      Async::Try<T> result = fixture->settle(std::move(future));
      EXPECT_TRUE(result.hasValue()) << (result.hasException() ? result.exception().what() : std::string());
      return result.hasValue() ? std::move(result).value() : T();
    }
  };

  // Blocked callers are reported with their own error class, so these expectations name it
  // explicitly instead of using denied(), which serves the other refusals. Comparing class and
  // text together tells a block from a plain denial.
  Failure blockedError(const QString& text) { return {"UserBlockedError", text}; }
} // namespace

// Per operation and caller: the refusal with its class and text, or success
// with its audit events. Non-administrators meet "Not allowed" before their
// state for the administrator operations; creation checks the fields first;
// updates and look-ups check the caller's state first. A refusal changes no
// row and writes no audit event.
TEST_P(AuthAdminTest, RightsTable)
{
  changeSettings([](Settings& s) { s.setWhiteListDomains({QStringLiteral("example.com")}); });
  using Op = std::function<std::optional<Failure>(const ActingUser& acting, int32_t self, int32_t other)>;
  // Every operation has the same signature, so the loop can run any of them with the caller's own
  // id and the id of another user. Each returns the failure, or nullopt on success, and ignores
  // the ids it has no use for.
  const Op deleteUser = [&](const ActingUser& a, int32_t, int32_t other) {
    return fixture->failureOf(auth().deleteUser(other, a));
  };
  const Op forceReset = [&](const ActingUser& a, int32_t, int32_t other) {
    return fixture->failureOf(auth().forcePasswordReset(other, a));
  };
  // The caller's id goes into the name, so that rows creating a group do not ask for the same name
  // twice.
  const Op createGroup = [&](const ActingUser& a, int32_t self, int32_t) {
    GroupFields fields;
    fields.name = QStringLiteral("Group %1").arg(self);
    return fixture->failureOf(auth().createGroup(fields, a));
  };
  const Op deleteGroup = [&](const ActingUser& a, int32_t, int32_t) {
    return fixture->failureOf(auth().deleteGroup(1, a));
  };
  const Op addMember = [&](const ActingUser& a, int32_t, int32_t other) {
    return fixture->failureOf(auth().addUserToGroup(other, 1, a));
  };
  // Builds an operation that changes exactly one thing, so a refusal can be traced to that field.
  // The returned lambda must copy onSelf and edit: they are parameters of this call, which has
  // ended by the time the loop runs the operation, and references to them would dangle.
  auto update = [&](bool onSelf, std::function<void(UserFields&)> edit) -> Op {
    return [&, onSelf, edit](const ActingUser& a, int32_t self, int32_t other) {
      UserFields fields;
      edit(fields);
      return fixture->failureOf(auth().updateUser(onSelf ? self : other, fields, a));
    };
  };
  const Op renameSelf = update(true, [](UserFields& f) { f.fullName = QStringLiteral("Renamed"); });
  const Op renameOther = update(false, [](UserFields& f) { f.fullName = QStringLiteral("Renamed"); });
  // Blocking oneself is expected to succeed for a plain user, unlike the changes of email, admin,
  // approval and confirmation flags below, which are refused even on the caller's own account.
  const Op blockSelf = update(true, [](UserFields& f) { f.blocked = true; });
  const Op mailSelf = update(true, [](UserFields& f) { f.email = QStringLiteral("new@example.com"); });
  const Op adminSelf = update(true, [](UserFields& f) { f.admin = true; });
  const Op approveSelf = update(true, [](UserFields& f) { f.approved = true; });
  const Op unconfirmSelf = update(true, [](UserFields& f) { f.needEmailConfirmation = false; });
  // The two values of this flag are treated differently: an administrator may clear it for another
  // user, but setting it to true is refused even for an administrator.
  const Op confirmOtherTrue = update(false, [](UserFields& f) { f.needEmailConfirmation = true; });
  const Op confirmOtherFalse = update(false, [](UserFields& f) { f.needEmailConfirmation = false; });
  // Email and admin are copied into the lambda for the same lifetime reason as in update. The
  // admin field is left unset rather than set to false when not wanted, so plain creations do not
  // mention that right at all.
  auto create = [&](const QString& email, bool admin) -> Op {
    return [&, email, admin](const ActingUser& a, int32_t, int32_t) {
      UserFields fields = named(QStringLiteral("New"), email, password());
      if (admin)
        fields.admin = true;
      return fixture->failureOf(auth().createUser(fields, a));
    };
  };
  const Op createEvil = create(QStringLiteral("x@evil.net"), false);
  const Op createPlain = create(QStringLiteral("fresh@example.com"), false);
  const Op createAdmin = create(QStringLiteral("boss@example.com"), true);
  // The look-ups take only the user and not the acting pair with its address. They are expected to
  // add no audit event, even when they succeed.
  const Op findOther = [&](const ActingUser& a, int32_t, int32_t other) {
    return fixture->failureOf(auth().findUserById(other, a.user));
  };
  const Op listGroups = [&](const ActingUser& a, int32_t, int32_t) {
    return fixture->failureOf(auth().listGroups(a.user));
  };
  const Op listUsers = [&](const ActingUser& a, int32_t, int32_t) {
    return fixture->failureOf(auth().listUsers(a.user));
  };
  const Op findGroup = [&](const ActingUser& a, int32_t, int32_t) {
    return fixture->failureOf(auth().findGroupById(1, a.user));
  };
  const Op groupMembers = [&](const ActingUser& a, int32_t, int32_t) {
    return fixture->failureOf(auth().groupMembers(1, a.user));
  };
  // Group 1 is the built-in group, so this rename never succeeds in the table. Its three rows
  // separate the possible reasons: no rights, a blocked administrator, and the group itself
  // refusing.
  const Op updateGroup = [&](const ActingUser& a, int32_t self, int32_t) {
    GroupFields fields;
    fields.name = QStringLiteral("Everybody %1").arg(self);
    return fixture->failureOf(auth().updateGroup(1, fields, a));
  };
  const Op removeMember = [&](const ActingUser& a, int32_t, int32_t other) {
    return fixture->failureOf(auth().removeUserFromGroup(other, 1, a));
  };

  const Failure notAllowed = denied("Not allowed");
  // An empty failure means the operation must succeed. The audit list is the exact set of events
  // the row may add, so an empty list asserts that nothing was written.
  struct Row
  {
    const char* name;
    Caller caller;
    Op op;
    std::optional<Failure> failure;
    QStringList audit;
  };
  // %1 in a blocked text stands for the caller's address.
  const Failure blocked = blockedError(QStringLiteral("User %1 is blocked"));
  // Each row gets a new caller and a new target, so deleting, blocking or resetting a user in one
  // row does not affect the users of the next.
  const std::vector<Row> rows = {
    {"delete-admin", Caller::Admin, deleteUser, std::nullopt, {"Delete user"}},
    {"delete-plain", Caller::Plain, deleteUser, notAllowed, {}},
    {"delete-blocked-plain", Caller::BlockedPlain, deleteUser, notAllowed, {}},
    {"delete-blocked-guest", Caller::BlockedGuest, deleteUser, notAllowed, {}},
    {"delete-blocked-admin", Caller::BlockedAdmin, deleteUser, blocked, {}},
    {"delete-unapproved", Caller::Unapproved, deleteUser, notAllowed, {}},
    {"reset-admin", Caller::Admin, forceReset, std::nullopt, {"Forced password reset"}},
    {"reset-blocked-plain", Caller::BlockedPlain, forceReset, notAllowed, {}},
    {"reset-blocked-admin", Caller::BlockedAdmin, forceReset, blocked, {}},
    {"group-admin", Caller::Admin, createGroup, std::nullopt, {"Create group"}},
    {"group-blocked-plain", Caller::BlockedPlain, createGroup, notAllowed, {}},
    {"group-unconfirmed-admin-less", Caller::Unconfirmed, createGroup, notAllowed, {}},
    {"group-delete-plain", Caller::Plain, deleteGroup, notAllowed, {}},
    {"member-plain", Caller::Plain, addMember, notAllowed, {}},
    {"member-blocked-admin", Caller::BlockedAdmin, addMember, blocked, {}},
    {"rename-self", Caller::Plain, renameSelf, std::nullopt, {"Update user"}},
    {"block-self", Caller::Plain, blockSelf, std::nullopt, {"Update user"}},
    {"rename-self-blocked", Caller::BlockedPlain, renameSelf, blocked, {}},
    {"rename-self-unapproved", Caller::Unapproved, renameSelf, denied("User hasn't been approved"), {}},
    {"rename-self-unconfirmed",
     Caller::Unconfirmed,
     renameSelf,
     denied("User doesn't have a confirmed email address"),
     {}},
    {"rename-other-plain", Caller::Plain, renameOther, notAllowed, {}},
    {"rename-other-admin", Caller::Admin, renameOther, std::nullopt, {"Update user"}},
    {"mail-self", Caller::Plain, mailSelf, notAllowed, {}},
    {"admin-self", Caller::Plain, adminSelf, notAllowed, {}},
    {"approve-self", Caller::Plain, approveSelf, notAllowed, {}},
    {"confirmation-flag-self", Caller::Plain, unconfirmSelf, notAllowed, {}},
    {"confirmation-true-admin", Caller::Admin, confirmOtherTrue, notAllowed, {}},
    {"confirmation-false-admin", Caller::Admin, confirmOtherFalse, std::nullopt, {"Update user"}},
    {"create-domain-before-state", Caller::BlockedPlain, createEvil, denied("Email domain not allowed"), {}},
    {"create-blocked", Caller::BlockedPlain, createPlain, blocked, {}},
    {"create-admin-flag", Caller::Plain, createAdmin, notAllowed, {}},
    {"create-all-three", Caller::BlockedUnconfirmedUnapproved, createPlain, blocked, {}},
    {"create-admin", Caller::Admin, createAdmin, std::nullopt, {"Create user"}},
    {"find-blocked-guest", Caller::BlockedGuest, findOther, blockedError(QStringLiteral("Guest user is blocked")), {}},
    {"find-unapproved", Caller::Unapproved, findOther, denied("User hasn't been approved"), {}},
    {"find-plain", Caller::Plain, findOther, std::nullopt, {}},
    {"groups-all-three", Caller::BlockedUnconfirmedUnapproved, listGroups, blocked, {}},
    {"groups-plain", Caller::Plain, listGroups, std::nullopt, {}},
    {"users-blocked-plain", Caller::BlockedPlain, listUsers, blocked, {}},
    {"users-plain", Caller::Plain, listUsers, std::nullopt, {}},
    {"group-find-unapproved", Caller::Unapproved, findGroup, denied("User hasn't been approved"), {}},
    {"group-members-blocked-guest",
     Caller::BlockedGuest,
     groupMembers,
     blockedError(QStringLiteral("Guest user is blocked")),
     {}},
    {"group-members-plain", Caller::Plain, groupMembers, std::nullopt, {}},
    {"group-update-plain", Caller::Plain, updateGroup, notAllowed, {}},
    {"group-update-blocked-admin", Caller::BlockedAdmin, updateGroup, blocked, {}},
    // The built-in "All Users" group refuses even an administrator.
    {"group-update-admin-built-in", Caller::Admin, updateGroup, denied("This group can't be modified"), {}},
    {"member-remove-blocked-plain", Caller::BlockedPlain, removeMember, notAllowed, {}},
    {"member-remove-admin-built-in", Caller::Admin, removeMember, denied("Users can't be removed from this group"), {}},
  };
  // Two ids are used per row: the first row has caller 3000 and target 3001, the second 3002 and
  // 3003. Other tests here start their ids at 3500, so keep this range below that when adding
  // rows.
  int32_t nextId = 3000;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const User me = caller(row.caller, nextId++);
    const User other = fixture->addPlainUser(nextId++);
    // The counts and the audit position are taken after both users exist. Taken earlier, the setup
    // itself would show up as a change made by the operation.
    const qint64 users = rowCount(QStringLiteral("users"));
    const qint64 groups = rowCount(QStringLiteral("groups"));
    const int audited = fixture->auditActions().size();
    const std::optional<Failure> failure = row.op(acting(me), me.id, other.id);
    if (row.failure)
    {
      Failure expected = *row.failure;
      if (expected.text.contains(QLatin1String("%1")))
        expected.text = expected.text.arg(me.email);
      // Comparing the optional with a plain Failure also fails when the operation unexpectedly
      // succeeded, since an empty optional equals no value.
      EXPECT_EQ(failure, expected);
      EXPECT_EQ(rowCount(QStringLiteral("users")), users);
      EXPECT_EQ(rowCount(QStringLiteral("groups")), groups);
      // Row counts cannot reveal a changed column, so the target's name and its blocked and
      // archived flags are read back from the table as well.
      const QList<QVariantList> stored =
        fixture->query(QStringLiteral("SELECT full_name, blocked, archived FROM users WHERE id = ?"), {other.id});
      // A fatal check, because the lines below index the first row and would read out of range on
      // an empty result.
      ASSERT_EQ(stored.size(), 1);
      EXPECT_EQ(stored[0][0].toString(), other.fullName);
      EXPECT_FALSE(stored[0][1].toBool());
      EXPECT_FALSE(stored[0][2].toBool());
    }
    else
    {
      EXPECT_EQ(failure, std::nullopt);
    }
    // Runs for successes and refusals alike. Only events after the saved position are compared, so
    // what earlier rows logged does not matter.
    EXPECT_EQ(fixture->auditActions().mid(audited), row.audit);
  }
}

// Creation by non-administrators: an address always awaits its
// confirmation, with or without a password; asking otherwise is refused.
// Registering again with a pending address takes over that account with a
// new token. Administrators create confirmed accounts without token, and
// only they may create approved accounts when approval is required.
TEST_P(AuthAdminTest, CreateUserRules)
{
  const User plain = caller(Caller::Plain, 3500);
  const User admin = caller(Caller::Admin, 3501);
  // A baseline for the check further down: three registrations for two addresses must add two
  // tokens, not three.
  const qint64 tokensBefore = rowCount(QStringLiteral("email_confirm_tokens"));

  const UserAndEmailConfirmToken withPassword = await(
    auth().createUser(named(QStringLiteral("Pia"), QStringLiteral("pia@example.com"), password()), acting(plain)));
  EXPECT_TRUE(withPassword.user.needEmailConfirmation);
  EXPECT_EQ(withPassword.confirmToken.size(), 43);

  // Without a password the address must be confirmed too.
  const UserAndEmailConfirmToken withoutPassword =
    await(auth().createUser(named(QStringLiteral("Nopass"), QStringLiteral("nopass@example.com")), acting(plain)));
  EXPECT_TRUE(withoutPassword.user.needEmailConfirmation);
  EXPECT_EQ(withoutPassword.confirmToken.size(), 43);
  // Reads the flag from the table too, since the returned object alone would not prove that it was
  // stored.
  EXPECT_EQ(fixture->scalar(QStringLiteral("SELECT count(*) FROM users WHERE id = ? AND need_email_confirmation"),
                            {withoutPassword.user.id}),
            1);

  for (const bool withPass : {true, false})
  {
    SCOPED_TRACE(withPass ? "with-password" : "without-password");
    UserFields fields =
      named(QStringLiteral("Claim"), QStringLiteral("claim@example.com"), withPass ? password() : QString());
    // Explicitly asking for no confirmation is what gets refused here. The registrations above
    // left this field unset and were accepted with the flag turned on.
    fields.needEmailConfirmation = false;
    EXPECT_EQ(fixture->failureOf(auth().createUser(fields, acting(plain))), denied("Not allowed"));
  }
  EXPECT_EQ(rowCount(QStringLiteral("users"), QStringLiteral("email = ?"), {QStringLiteral("claim@example.com")}), 0);

  // The same address again: the pending account (same id) with a new token.
  const UserAndEmailConfirmToken again = await(auth().createUser(
    named(QStringLiteral("Pia Again"), QStringLiteral("pia@example.com"), password()), acting(plain)));
  // The id stays while the name and the token are replaced, so the second registration updates the
  // pending row instead of adding one.
  EXPECT_EQ(again.user.id, withPassword.user.id);
  EXPECT_EQ(again.user.fullName, QStringLiteral("Pia Again"));
  EXPECT_NE(again.confirmToken, withPassword.confirmToken);
  EXPECT_EQ(rowCount(QStringLiteral("users"), QStringLiteral("email = ?"), {QStringLiteral("pia@example.com")}), 1);
  EXPECT_EQ(rowCount(QStringLiteral("email_confirm_tokens")), tokensBefore + 2);

  const UserAndEmailConfirmToken byAdmin = await(
    auth().createUser(named(QStringLiteral("Ada"), QStringLiteral("ada@example.com"), password()), acting(admin)));
  EXPECT_FALSE(byAdmin.user.needEmailConfirmation);
  EXPECT_TRUE(byAdmin.confirmToken.isEmpty());

  // The last four events are the registrations of Pia, Nopass and Pia again, then the
  // administrator's creation of Ada. The two refused claims happened in between, so an event from
  // either would shift this tail and fail the check.
  EXPECT_EQ(fixture->auditActions().mid(fixture->auditActions().size() - 4),
            (QStringList{"Register user", "Register user", "Register user", "Create user"}));

  // Approval becomes required only from here on; the accounts above were created before this
  // change.
  changeSettings([](Settings& s) { s.setRequireAdminApproval(true); });
  UserFields approved = named(QStringLiteral("Eager"), QStringLiteral("eager@example.com"), password());
  approved.approved = true;
  EXPECT_EQ(fixture->failureOf(auth().createUser(approved, acting(plain))), denied("Not allowed"));
  const User waiting =
    await(auth().createUser(named(QStringLiteral("Patient"), QStringLiteral("patient@example.com"), password()),
                            acting(plain)))
      .user;
  EXPECT_FALSE(waiting.approved);
  // The same fields are sent again under another address, this time by the administrator. Only the
  // caller's rights explain why the approved flag is now accepted.
  approved.email = QStringLiteral("vetted@example.com");
  EXPECT_TRUE(await(auth().createUser(approved, acting(admin))).user.approved);
}

// The allow-list's patterns match the whole domain after the last at sign,
// case-sensitively, with "*", "?" and sets; an empty list lets nothing pass.
TEST_P(AuthAdminTest, AllowListWildcards)
{
  struct Row
  {
    const char* email;
    QStringList patterns;
    bool allowed;
  };
  // Some cases to note: "*.example.com" needs the dot and so misses the bare domain, "x.o?" leaves
  // the final "g" of x.org unmatched, and one matching pattern in a list is enough. An address
  // without an at sign is matched as a whole, as "nodomain" shows.
  const Row rows[] = {
    {"a@sub.example.com", {"*.example.com"}, true},
    {"a@example.com", {"*.example.com"}, false},
    {"a@EXAMPLE.COM", {"example.com"}, false},
    {"a@b@example.com", {"example.com"}, true},
    {"a@example.com@evil.net", {"example.com"}, false},
    {"a@x.org", {}, false},
    {"a@x.org", {"x.or?"}, true},
    {"a@x.org", {"x.o?"}, false},
    {"a@host7.net", {"host[0-9].net"}, true},
    {"a@hostx.net", {"host[0-9].net"}, false},
    {"a@anything", {"none.com", "*"}, true},
    {"nodomain", {"nodomain"}, true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.email);
    EXPECT_EQ(AuthHandler::isEmailDomainAllowed(QString::fromUtf8(row.email), row.patterns), row.allowed);
  }

  // Through the setting: empty refuses every address, a list splits at
  // commas and white space.
  const User plain = caller(Caller::Plain, 3600);
  const User admin = caller(Caller::Admin, 3601);
  changeSettings([](Settings& s) { s.setWhiteListDomains({}); });
  EXPECT_EQ(
    fixture->failureOf(auth().createUser(named(QStringLiteral("A"), QStringLiteral("a@example.com")), acting(plain))),
    denied("Email domain not allowed"));
  // The administrator succeeds while the list is still empty, so the allow-list does not bind
  // administrators.
  EXPECT_TRUE(
    fixture->settle(auth().createUser(named(QStringLiteral("B"), QStringLiteral("b@example.com")), acting(admin)))
      .hasValue());
  changeSettings(
    [](Settings& s) { s.setWhiteListDomains({QStringLiteral("x.org"), QStringLiteral("*.example.com")}); });
  EXPECT_EQ(
    fixture->failureOf(auth().createUser(named(QStringLiteral("C"), QStringLiteral("c@example.com")), acting(plain))),
    denied("Email domain not allowed"));
  EXPECT_FALSE(
    fixture
      ->failureOf(auth().createUser(named(QStringLiteral("D"), QStringLiteral("d@mail.example.com")), acting(plain)))
      .has_value());
}

// Group administration writes one audit event per successful change; a
// member added twice stays one membership. A failed forced reset writes its
// failure event with the error's text and returns that error.
TEST_P(AuthAdminTest, GroupsAndFailedReset)
{
  const User admin = caller(Caller::Admin, 3700);
  const User member = fixture->addPlainUser(3701);
  const int audited = fixture->auditActions().size();
  GroupFields fields;
  fields.name = QStringLiteral("Editors");
  const Group group = await(auth().createGroup(fields, acting(admin)));
  // The same object is reused, so the update sends the name along with the new description.
  fields.description = QStringLiteral("They edit");
  EXPECT_EQ(await(auth().updateGroup(group.id, fields, acting(admin))).description, QStringLiteral("They edit"));
  ASSERT_TRUE(fixture->settle(auth().addUserToGroup(member.id, group.id, acting(admin))).hasValue());
  // The repeated call must succeed, not fail as a duplicate. It leaves one membership row but
  // still writes its own audit event, which is why "Add group member" appears twice in the list
  // below.
  ASSERT_TRUE(fixture->settle(auth().addUserToGroup(member.id, group.id, acting(admin))).hasValue());
  EXPECT_EQ(rowCount(QStringLiteral("group_users"), QStringLiteral("group_id = ?"), {group.id}), 1);
  const std::vector<User> members = await(auth().groupMembers(group.id, admin));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].id, member.id);
  ASSERT_TRUE(fixture->settle(auth().removeUserFromGroup(member.id, group.id, acting(admin))).hasValue());
  ASSERT_TRUE(fixture->settle(auth().deleteGroup(group.id, acting(admin))).hasValue());
  EXPECT_EQ(rowCount(QStringLiteral("groups"), QStringLiteral("id = ?"), {group.id}), 0);

  // No user with this id is created here, so the reset has no target. The returned failure is kept
  // because its text must reappear in the audit details.
  const auto failure = fixture->failureOf(auth().forcePasswordReset(987654, acting(admin)));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(fixture->auditActions().mid(audited),
            (QStringList{"Create group", "Update group", "Add group member", "Add group member", "Remove group member",
                         "Delete group", "Forced password reset failed"}));
  // Selects by action over the whole log and expects a single row, so a second failing reset added
  // to this test would break the size check.
  const QList<QVariantList> last = fixture->query(
    QStringLiteral("SELECT target_id, details FROM audit_logs WHERE action = 'Forced password reset failed'"));
  ASSERT_EQ(last.size(), 1);
  EXPECT_EQ(last[0][0].toString(), QStringLiteral("987654"));
  EXPECT_TRUE(last[0][1].toString().contains(failure->text)) << last[0][1].toString().toStdString();
}

// Blocking a signed-in user through an update, and a forced password reset,
// end that user's engine connection over TCP with their reasons.
TEST_P(AuthAdminTest, BlockingAndResetCloseConnections)
{
  const User admin = caller(Caller::Admin, 3800);
  // Both cases share the steps up to the logged-in connection; the reset flag then chooses the
  // action, and reason is the exact text the client must receive.
  struct Row
  {
    const char* name;
    int32_t id;
    bool reset;
    QString reason;
  };
  const Row rows[] = {{"blocked", 3801, false, QStringLiteral("User was blocked")},
                      {"reset", 3802, true, QStringLiteral("Password was reset forcefully")}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const User user = fixture->addPlainUser(row.id);
    // Sign-in and engine login come before the block or reset, so that there is an open connection
    // to end. The client is local to the loop body, which gives each row its own connection.
    const UserAndPlainToken login = signIn(user.email);
    RawEngine::Client client;
    ASSERT_TRUE(client.connectTo(fixture->server().port())) << client.error().toStdString();
    const auto admitted = client.login(login.token.plainToken.toUtf8());
    ASSERT_TRUE(admitted.has_value()) << client.error().toStdString();
    // The reply must also carry result 0. Without this check a refused login could be mistaken for
    // a connection closed by the action under test.
    ASSERT_EQ(admitted->credentials.result, 0);
    if (row.reset)
    {
      ASSERT_TRUE(fixture->settle(auth().forcePasswordReset(user.id, acting(admin))).hasValue());
    }
    else
    {
      UserFields fields;
      fields.blocked = true;
      EXPECT_TRUE(await(auth().updateUser(user.id, fields, acting(admin))).blocked);
    }
    // The shutdown message is awaited before the close, because the reason travels in that message
    // and could not be read from a closed socket.
    const auto notice = client.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->text, row.reason);
    EXPECT_TRUE(client.waitClosed());
  }
}

// Instantiates every test above once with file storage and once with Postgres. Expectations must
// therefore hold in both modes, and storageParamName supplies the suffix that tells the runs
// apart.
INSTANTIATE_TEST_SUITE_P(Storage, AuthAdminTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
