// PgOutageAccountsTest.cpp - API tokens and permission grants while the
// database stops at once: a cluster of the test's own is stopped with
// pg_ctl stop -m immediate while tokens are made and grants set, then started
// again. Every change that was answered as done is in the restarted
// database; every other one was answered with an error.
#include "support/OwnPgCluster.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionAdmin.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// The first column of the first row, or "ERROR: ...".
  QString clusterValue(const OwnPgCluster& cluster, const QString& sql)
  {
    return queryValue(Cluster{cluster.host, cluster.port, cluster.user, cluster.password, QString()},
                      QStringLiteral("postgres"), sql);
  }

  // Builds the inside of an SQL IN list: a'b and c become 'a''b','c'. An empty list gives an empty
  // text, and IN () is a syntax error in PostgreSQL, so the caller leaves the query out in that
  // case.
  QString quotedTexts(const QStringList& values)
  {
    QStringList quoted;
    // replace() changes the string it is called on, so each const value is copied first.
    for (const QString& value : values)
      quoted << QLatin1Char('\'') + QString(value).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
    return quoted.join(QLatin1Char(','));
  }

  // True only once the server runs and both its folder index and its permissions are loaded. The
  // test needs this before it looks up the home folder or sets a grant, after the first start and
  // after every restart.
  bool startWithFolderTree(ServerFixture& f)
  {
    if (!f.start())
      return false;
    auto ready = f.server->serverIndex()->whenReady();
    if (!f.settle(ready) || !ready.hasValue())
      return false;
    auto loaded = f.server->permissionManager()->whenLoaded();
    return f.settle(loaded) && loaded.hasValue();
  }

  /// The operations of one round and how they were answered.
  struct OutageRound
  {
    std::vector<Async::Future<PlainUserToken>> tokens;
    // The answer to a grant carries no value, so the user id is kept beside it for the later
    // query.
    std::vector<std::pair<int32_t, Async::Future<Async::Unit>>> grants;

    // A change answered with an error is no longer in flight, so failures free their place in the
    // window too.
    [[nodiscard]] size_t inFlight() const
    {
      size_t open = 0;
      for (const auto& token : tokens)
        open += token.isReady() ? 0 : 1;
      for (const auto& grant : grants)
        open += grant.second.isReady() ? 0 : 1;
      return open;
    }
    // Changes answered with an error count neither here nor in inFlight().
    [[nodiscard]] size_t answeredDone() const
    {
      size_t done = 0;
      for (const auto& token : tokens)
        done += token.isReady() && token.hasValue() ? 1 : 0;
      for (const auto& grant : grants)
        done += grant.second.isReady() && grant.second.hasValue() ? 1 : 0;
      return done;
    }
  };
} // namespace

// Rounds of token creations and grants, a few in flight at a time, while
// the cluster stops at once (after a few were answered) and starts again:
// every answer is either done, and then the row is in the restarted
// database, or an error; none stays unanswered.
TEST(PgOutage, AnsweredTokensAndGrantsSurviveImmediateStops)
{
  // Declared before the fixture, so it is destroyed after it.
  OwnPgCluster cluster;
  ASSERT_TRUE(cluster.started);
  ServerFixture f(ServerStorage::Postgres);
  f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                      QStringLiteral(";wideshare:server"));
  f.settings.setSqlHost(cluster.host);
  f.settings.setSqlPort(cluster.port);
  f.settings.setSqlUserName(cluster.user);
  f.settings.setSqlPassword(cluster.password);
  f.settings.setSqlDatabaseName(QStringLiteral("postgres"));
  f.settings.setSqlSchemaName(QStringLiteral("zorv_tessary"));
  ASSERT_TRUE(startWithFolderTree(f));

  const User owner = addUser(f, QStringLiteral("Olga Owner"));
  ASSERT_GT(owner.id, 0);
  std::vector<int32_t> grantees;
  for (int i = 0; i < 40; ++i)
  {
    const User grantee = addUser(f, QStringLiteral("Grantee %1").arg(i));
    ASSERT_GT(grantee.id, 0);
    grantees.push_back(grantee.id);
  }
  const std::shared_ptr<ServerNode> home = f.server->serverIndex()->homeFolder(owner.id);
  ASSERT_TRUE(home);
  // The admin call takes the folder's name, the stored rows are looked up by its guid. Both are
  // copied here because they outlive the server that is dropped in each round.
  const QByteArray folderName = home->name();
  const QString folderGuid = QString::fromUtf8(home->guid());

  constexpr int rounds = 6;
  constexpr size_t window = 4;
  constexpr size_t doneBeforeCrash = 8;
  int lost = 0;
  int failed = 0;
  int answeredDone = 0;
  for (int round = 0; round < rounds; ++round)
  {
    SCOPED_TRACE(round);
    // The level alternates so that a grant left from the round before cannot pass for one of this
    // round: if round 1 loses an Edit, the View row of round 0 does not match its query.
    const Permission level = round % 2 == 0 ? Permission::View : Permission::Edit;
    const ActingUser acting(owner, QByteArray("127.0.0.1"));
    // The handler, the admin and the connection are taken anew in each round, as the last round
    // ended with a new server.
    AuthHandler* auth = f.server->authHandler();
    ASSERT_TRUE(auth);
    auto admin = std::make_unique<PermissionAdmin>(f.server->shared_from_this(), f.server->auditLog());
    const std::shared_ptr<SqlConnection> connection = f.server->sqlConnection();
    ASSERT_TRUE(connection);

    OutageRound r;
    QProcess crash;
    bool crashed = false;
    size_t nextGrantee = 0;
    int sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Changes go on after the stop has begun, until the connection reports its loss; that is how
    // some of them meet the dying database. The time limit ends the loop if the loss is never
    // noticed.
    while (!connection->isConnectionLost() && std::chrono::steady_clock::now() < end)
    {
      // Each pass adds at most one change. Counting from 0, the first is "round 0 token 1", the
      // second a grant, the third "round 0 token 3"; once all 40 users have a grant, only tokens
      // follow.
      if (r.inFlight() < window)
      {
        // A token, then a grant to the next user who has none this round.
        if (sent++ % 2 == 0 || nextGrantee == grantees.size())
          r.tokens.push_back(
            auth->createApiToken(QStringLiteral("round %1 token %2").arg(round).arg(sent), owner, acting));
        else
        {
          // No user gets two grants in a round, so the ids in the later IN list are distinct and
          // its length can be compared with a row count.
          const int32_t grantee = grantees[nextGrantee++];
          r.grants.emplace_back(grantee, admin->setFolderUserPermission(grantee, folderName, level, acting));
        }
      }
      f.processEvents(1);
      // If the stop could not be launched, crashed stays false and the next pass tries again.
      if (!crashed && r.answeredDone() >= doneBeforeCrash)
        crashed = cluster.crashAsync(crash);
    }
    ASSERT_TRUE(crashed);
    ASSERT_TRUE(connection->isConnectionLost()) << "the server did not notice the stop";
    // The loops below read the result of every future, so all must be answered by now.
    ASSERT_TRUE(f.waitUntil([&] { return r.inFlight() == 0; })) << r.inFlight() << " changes were never answered";
    ASSERT_TRUE(OwnPgCluster::crashDone(crash)) << "the cluster did not stop";

    QStringList doneTokens;
    for (auto& token : r.tokens)
    {
      if (token.hasValue())
        doneTokens << token.value().hash.hash();
      else
        ++failed;
    }
    QStringList doneGrants;
    for (auto& [grantee, grant] : r.grants)
    {
      if (grant.hasValue())
        doneGrants << QString::number(grantee);
      else
        ++failed;
    }
    answeredDone += int(doneTokens.size() + doneGrants.size());
    // The admin was made with a shared pointer to the server, so it goes first. Both are gone
    // before the cluster resumes.
    admin.reset();
    f.server.reset();

    ASSERT_TRUE(cluster.resume());
    // A failed query yields a text that is no number: toInt then returns 0 and sets ok to false,
    // which tells it apart from a true count of 0.
    bool ok = false;
    const int storedTokens = doneTokens.isEmpty()
                               ? 0
                               : clusterValue(cluster, QStringLiteral("SELECT count(*) FROM zorv_tessary.access_tokens "
                                                                      "WHERE token_hash IN (%1)")
                                                         .arg(quotedTexts(doneTokens)))
                                   .toInt(&ok);
    EXPECT_TRUE(ok || doneTokens.isEmpty());
    // Only grants answered as done are asked for; a row whose change was answered with an error
    // does not matter here.
    const int storedGrants =
      doneGrants.isEmpty()
        ? 0
        : clusterValue(cluster, QStringLiteral("SELECT count(*) FROM zorv_tessary.user_permissions WHERE "
                                               "server_index_node_id = '%1' AND permission = '%2' AND user_id IN (%3)")
                                  .arg(folderGuid, permissionToStr(level), doneGrants.join(QLatin1Char(','))))
            .toInt(&ok);
    EXPECT_TRUE(ok || doneGrants.isEmpty());
    EXPECT_EQ(storedTokens, int(doneTokens.size())) << "an answered token is missing";
    EXPECT_EQ(storedGrants, int(doneGrants.size())) << "an answered grant is missing";
    // With 5 tokens done and 4 stored, and 3 grants done and stored, lost grows by 1.
    lost += int(doneTokens.size()) - storedTokens + int(doneGrants.size()) - storedGrants;

    ASSERT_TRUE(startWithFolderTree(f)) << "the server did not start again";
  }
  RecordProperty("answered_done", answeredDone);
  RecordProperty("answered_error", failed);
  RecordProperty("lost", lost);
  EXPECT_EQ(lost, 0);
  // Each round stops the cluster only after 8 done answers, so 6 rounds give at least 48.
  EXPECT_GE(answeredDone, rounds * int(doneBeforeCrash));
  EXPECT_GT(failed, 0) << "no change met the stopped database";
}
