// RequestBodyBoundsTest.cpp - request bodies over HTTP that Qt's JSON parser
// must never see (a key repeated in one object, nesting beyond the bound)
// are answered 4 "Invalid JSON" and reach no model; a plain body does.
#include "support/CalloryServerFixture.hpp"
#include "support/RecordingModels.hpp"

#include <gtest/gtest.h>

namespace RequestBodyBoundsTestNames
{
  class RequestBodyBoundsTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    std::optional<Callory::ModelFactories> modelFactories() override { return recording.factories(); }

    int configCalls() const
    {
      int calls = 0;
      for (const auto& model : recording.documentModels(QStringLiteral("serverConfig")))
        if (model)
          calls += int(model->calls.size());
      return calls;
    }

    Callory::RecordingFactories recording;
  };

  TEST_P(RequestBodyBoundsTest, RefusedBodiesReachNoModel)
  {
    const QByteArray deep = "{\"a\":" + QByteArray(64, '[') + QByteArray(64, ']') + "}";
    for (const QByteArray& body :
         {QByteArray(R"({"name":"x","name":"y"})"), QByteArray(R"({"list":[{"k":1,"k":2}]})"), deep})
    {
      const CalloryTest::HttpReply reply = send("PATCH", "/api/v1/server-config", QByteArray(), body);
      EXPECT_EQ(reply.status, 400) << body.toStdString() << ": " << reply.body.toStdString();
      EXPECT_EQ(reply.message(), QStringLiteral("Invalid JSON")) << body.toStdString();
    }
    EXPECT_EQ(configCalls(), 0);
    // One level less passes the bound and reaches the model.
    const QByteArray allowed = "{\"a\":" + QByteArray(63, '[') + QByteArray(63, ']') + "}";
    const CalloryTest::HttpReply reply = send("PATCH", "/api/v1/server-config", QByteArray(), allowed);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(configCalls(), 1);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, RequestBodyBoundsTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace RequestBodyBoundsTestNames
