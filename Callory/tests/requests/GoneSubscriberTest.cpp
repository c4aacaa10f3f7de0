// GoneSubscriberTest.cpp - a client whose subscription request the front end
// reported gone before the request reached its model: the model never keeps
// that id as a subscriber (it would never be unsubscribed again).
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"
#include "support/RecordingModels.hpp"

#include <gtest/gtest.h>

namespace
{
  using namespace CalloryTest;

  class GoneSubscriberTest : public CalloryServerFixture
  {
  protected:
    std::optional<Callory::ModelFactories> modelFactories() override { return recording.factories(); }

    Callory::RecordingFactories recording;
  };

  TEST_P(GoneSubscriberTest, AnIdReportedGoneBeforeItsSubscriptionGetsNone)
  {
    using Access = Callory::CalloryTestAccess;
    const Tandel::User user = addUser(QStringLiteral("gone@example.com"));
    const QByteArray token = loginToken(user.email);
    const QByteArray canvas = addCanvas(QStringLiteral("gone"), user.id);
    ASSERT_FALSE(token.isEmpty() || canvas.isEmpty());

    // The front end's unsubscribe of id 900001 arrives first: no model holds it.
    Access::unsubscribe(*callory, 900001);
    ASSERT_TRUE(waitUntil([&] { return Access::isSubscriptionGone(*callory, 900001); }));

    const Callory::DocumentLocator locator{QString::fromUtf8(canvas), GCI_CANVAS};
    Access::getElementList(*callory, Callory::Request{900001, "127.0.0.1", token}, true, locator, GCI_NOTE_WIDGET,
                           QString());
    // A request of the same caller that is still there subscribes.
    Access::getElementList(*callory, Callory::Request{900002, "127.0.0.1", token}, true, locator, GCI_NOTE_WIDGET,
                           QString());
    std::shared_ptr<Callory::RecordingDocumentModel> model;
    ASSERT_TRUE(waitUntil([&] {
      const auto models = recording.documentModels(QStringLiteral("widgetTree"));
      model = models.empty() ? nullptr : models.front();
      return model && model->hasSubscriber(900002);
    }));
    EXPECT_EQ(model->subscribers(), (std::set<int>{900002}));
    for (const Callory::RecordedCall& call : model->calls)
      EXPECT_NE(call.requestId, 900001) << call.operation.toStdString();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, GoneSubscriberTest, bothStorages(), storageParamName);
} // namespace
