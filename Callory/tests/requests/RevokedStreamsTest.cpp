// RevokedStreamsTest.cpp - two live streams of one token over HTTP: they share
// one in-process engine connection, and a logout of that token ends both
// with status 7 "Invalid token".
#include "support/CalloryServerFixture.hpp"
#include "support/RecordingModels.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/FailureText.hpp>

#include <gtest/gtest.h>

namespace
{
  using namespace CalloryTest;

  class RevokedStreamsTest : public CalloryServerFixture
  {
  protected:
    std::optional<Callory::ModelFactories> modelFactories() override { return recording.factories(); }

    Callory::RecordingFactories recording;
  };

  TEST_P(RevokedStreamsTest, TwoStreamsOfOneTokenShareAConnectionAndEndWithTheLogout)
  {
    const Tandel::User user = addUser(QStringLiteral("streams@example.com"));
    const QByteArray token = loginToken(user.email);
    ASSERT_FALSE(token.isEmpty());
    const QByteArray first = addCanvas(QStringLiteral("first"), user.id);
    const QByteArray second = addCanvas(QStringLiteral("second"), user.id);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());

    auto a = openStream("/api/v1/canvases/" + first + "/widgets?subscribe", token);
    auto b = openStream("/api/v1/canvases/" + second + "/widgets?subscribe", token);
    // The recording canvas models answer each subscription once at once.
    ASSERT_TRUE(waitUntil([&] { return !a->lines().isEmpty() && !b->lines().isEmpty(); }))
      << a->errors().constData() << b->errors().constData();
    EXPECT_EQ(a->status(), 200);
    EXPECT_EQ(b->status(), 200);
    EXPECT_EQ(recording.constructed(QStringLiteral("widgetTree")), 2);
    // Both canvases are served over one in-process engine connection.
    EXPECT_EQ(server->tandel().connections().size(), 1);
    const auto models = recording.documentModels(QStringLiteral("widgetTree"));
    ASSERT_EQ(models.size(), 2u);
    for (const auto& model : models)
    {
      ASSERT_TRUE(model);
      EXPECT_EQ(model->subscribers().size(), 1u);
      EXPECT_EQ(model->construction.owner, models.front()->construction.owner);
    }

    auto logout =
      server->tandel().authHandler()->logout(QString::fromUtf8(token), Tandel::ActingUser(user, "127.0.0.1"));
    ASSERT_TRUE(server->settle(logout));
    ASSERT_TRUE(logout.hasValue()) << TestSupport::failureText(logout);
    ASSERT_TRUE(waitUntil([&] { return a->ended() && b->ended(); }));
    // Status 7 after the stream's head went out: its message is the
    // stream's last text, then the answer ends.
    for (const HttpStream* stream : {a.get(), b.get()})
    {
      ASSERT_FALSE(stream->lines().isEmpty());
      EXPECT_EQ(stream->lines().last(), QByteArrayLiteral(R"({"msg":"Invalid token"})"))
        << stream->lines().join('\n').constData();
    }
    for (const auto& model : models)
      EXPECT_TRUE(model->subscribers().empty());
  }

  INSTANTIATE_TEST_SUITE_P(Storage, RevokedStreamsTest, bothStorages(), storageParamName);
} // namespace
