// StalledStreamTest.cpp - a client that stops reading its stream does not
// hold up the others: the answers the main thread sends to it are queued by
// the front end, and another caller's request is answered at once.
#include "support/CalloryServerFixture.hpp"
#include "support/RecordingModels.hpp"

#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <chrono>

namespace StalledStreamTestNames
{
  class StalledStreamTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    std::optional<Callory::ModelFactories> modelFactories() override { return recording.factories(); }

    /// The users-list model the recording factories made, once it has a subscriber.
    Callory::RecordingListModel* subscribedList() const
    {
      for (const auto& model : recording.listModels(QStringLiteral("usersList")))
        if (model && model->hasSubscribers())
          return model.get();
      return nullptr;
    }

    Callory::RecordingFactories recording;
  };

  TEST_P(StalledStreamTest, AStoppedStreamDoesNotHoldUpAnotherRequest)
  {
    const Tandel::User reader = addUser(QStringLiteral("reader@example.com"), true);
    const QByteArray token = loginToken(reader.email);
    ASSERT_FALSE(token.isEmpty());
    auto stream = openStream("/api/v1/users?subscribe", token);
    ASSERT_TRUE(waitUntil([&] { return subscribedList() && !stream->lines().isEmpty(); }))
      << stream->errors().toStdString();
    EXPECT_EQ(stream->status(), 200);
    const int streamId = *subscribedList()->subscribers().begin();

    // The client stops reading: its socket buffers fill and the rest waits
    // in the front end.
    stream->suspend();
    QJsonObject answer{{QStringLiteral("pad"), QString(200, QLatin1Char('x'))}};
    for (int i = 0; i < 10000; ++i)
    {
      answer.insert(QStringLiteral("n"), i);
      callory->sendJson(streamId, answer);
    }

    CalloryTest::HttpCall call;
    call.path = "/api/v1/users";
    call.token = token;
    const auto sent = std::chrono::steady_clock::now();
    auto other = startRequest(call);
    ASSERT_TRUE(waitUntil([&] { return other->done(); }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(other->doneAt() - sent);
    const CalloryTest::HttpReply reply = other->reply();
    EXPECT_EQ(reply.status, 200) << reply.error.toStdString() << reply.body.toStdString();
    EXPECT_FALSE(reply.body.isEmpty());
    RecordProperty("otherRequestMs", int(took.count()));
    EXPECT_LT(took.count(), 100) << "the other request took " << took.count() << " ms";
    stream->resume();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, StalledStreamTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace StalledStreamTestNames
