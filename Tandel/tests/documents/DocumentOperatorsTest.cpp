// DocumentOperatorsTest.cpp - document operators and the per-type factory
// registry. The registry is process-wide: every test uses document type
// names of its own.
#include "support/NodeTestSupport.hpp"

#include <Tandel/documents/ServerDocumentTypeOperators.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  using Factory = ServerDocumentTypeOperators::DocumentFactory;

  Factory ordered(const QString& tag, const OrderLog& log,
                  std::vector<std::shared_ptr<OrderedOperator>>* made = nullptr)
  {
    return [tag, log, made](ServerDocument& document) -> std::shared_ptr<ServerDocumentOperator> {
      *log << tag + " made for " + QString::fromUtf8(document.documentType());
      auto op = std::make_shared<OrderedOperator>(tag, log);
      if (made)
        made->push_back(op);
      return op;
    };
  }

  // The operators never look at the client; the document only passes the
  // reference on.
  ClientConnection& someClient()
  {
    alignas(std::max_align_t) static char placeholder[64];
    return *reinterpret_cast<ClientConnection*>(placeholder);
  }
} // namespace

// Two factories give two operators, attached in registration order, and
// every hook reaches them in that order; a factory returning null is
// skipped without stopping the next.
TEST(DocumentOperators, RegistrationOrderAndHooks)
{
  NodeFixture f;
  std::vector<std::shared_ptr<OrderedOperator>> made;
  ServerDocumentTypeOperators::addFactory("ops-order", ordered("first", f.log, &made));
  ServerDocumentTypeOperators::addFactory("ops-order", [log = f.log](ServerDocument&) {
    *log << "null factory";
    return std::shared_ptr<ServerDocumentOperator>();
  });
  ServerDocumentTypeOperators::addFactory("ops-order", ordered("second", f.log, &made));
  f.doc->setDocumentId("ops");
  f.doc->setDocumentType("ops-order");
  EXPECT_EQ(f.log->join('\n').toStdString(),
            QStringList({"first made for ops-order", "null factory", "second made for ops-order",
                         "first addedToDocument ops", "second addedToDocument ops"})
              .join('\n')
              .toStdString());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(f.doc->operators().size(), 2);

  f.log->clear();
  auto item = f.node("item");
  f.doc->rootNode()->addChildNode(item, true);
  item->changeParentNode(nullptr);
  f.doc->rootNode()->addChildNode(item, false);
  item->recreateGuidRecursive();
  f.doc->nodeDeleted(item);
  OrderedConnection other(8, f.log);
  f.doc->addConnection(&other);
  f.doc->removeConnection(&other);
  f.doc->setRootNode(f.doc->rootNode());
  const QStringList hooks = f.log->filter(QRegularExpression("^(first|second) "));
  const QStringList expected = {
    "first doc childNodeAdded root item",
    "second doc childNodeAdded root item",
    "first nodeParentChanged item - (still under root)",
    "second nodeParentChanged item - (still under root)",
    "first nodeGuidRecreated item item",
    "second nodeGuidRecreated item item",
    "first nodeDeleted " + QString::fromUtf8(item->guid()),
    "second nodeDeleted " + QString::fromUtf8(item->guid()),
    "first connectionAdded 8",
    "second connectionAdded 8",
    "first connectionRemoved 8",
    "second connectionRemoved 8",
    "first rootNodeUpdated",
    "second rootNodeUpdated",
  };
  EXPECT_EQ(hooks.join('\n').toStdString(), expected.join('\n').toStdString());
  // A node detached from the tree is no longer stored.
  EXPECT_FALSE(f.log->contains("store updateParent item -"));
}

// A refusal ends the question: the operators after it are not asked, and
// the reason is the refusing operator's.
TEST(DocumentOperators, PermitStopsAtFirstRefusal)
{
  NodeFixture f;
  std::vector<std::shared_ptr<OrderedOperator>> made;
  for (const char* tag : {"one", "two", "three"})
    ServerDocumentTypeOperators::addFactory("ops-permit", ordered(tag, f.log, &made));
  f.doc->setDocumentType("ops-permit");
  ASSERT_EQ(made.size(), 3u);
  QString reason;
  f.log->clear();
  EXPECT_TRUE(f.doc->permitDocumentConnection(someClient(), nullptr, reason));
  EXPECT_EQ(f.log->size(), 3);
  made[1]->permit = false;
  made[1]->refusal = QStringLiteral("Canvas is full");
  f.log->clear();
  EXPECT_FALSE(f.doc->permitDocumentConnection(someClient(), nullptr, reason));
  EXPECT_EQ(f.log->join('\n').toStdString(),
            QStringList({"one permitDocumentConnection", "two permitDocumentConnection"}).join('\n').toStdString());
  EXPECT_EQ(reason, QStringLiteral("Canvas is full"));
}

// Type names match exactly; setting the type again attaches a second set;
// a factory registered twice runs twice; the old form without the document
// argument works as well.
TEST(DocumentOperators, TypeMatchingAndRepeats)
{
  NodeFixture f;
  ServerDocumentTypeOperators::addFactory("ops-case", ordered("case", f.log));
  const Factory twice = ordered("twice", f.log);
  ServerDocumentTypeOperators::addFactory("ops-twice", twice);
  ServerDocumentTypeOperators::addFactory("ops-twice", twice);
  ServerDocumentTypeOperators::registerFactory(
    "ops-plain", [log = f.log] { return std::make_shared<OrderedOperator>("plain", log); });

  auto doc = ServerDocument::create(f.server->registry, f.server);
  doc->setDocumentType("OPS-CASE");
  EXPECT_TRUE(doc->operators().isEmpty());
  doc->setDocumentType("ops-case");
  doc->setDocumentType("ops-case");
  EXPECT_EQ(doc->operators().size(), 2);

  auto other = ServerDocument::create(f.server->registry, f.server);
  other->setDocumentType("ops-twice");
  EXPECT_EQ(other->operators().size(), 2);
  auto plain = ServerDocument::create(f.server->registry, f.server);
  plain->setDocumentType("ops-plain");
  EXPECT_EQ(plain->operators().size(), 1);
  EXPECT_TRUE(f.log->contains("plain addedToDocument "));
}

// The registry's lock is not held while operators are attached, so a hook
// may register further factories; registration from other threads while
// documents get their operators is serialised by the registry's mutex.
TEST(DocumentOperators, RegistrationFromHooksAndThreads)
{
  NodeFixture f;
  struct Registering : OrderedOperator
  {
    using OrderedOperator::OrderedOperator;
    void addedToDocument(std::shared_ptr<ServerDocument> document) override
    {
      OrderedOperator::addedToDocument(document);
      ServerDocumentTypeOperators::addFactory(
        "ops-late", [](ServerDocument&) { return std::make_shared<ServerDocumentOperator>(); });
    }
  };
  ServerDocumentTypeOperators::addFactory(
    "ops-hook", [log = f.log](ServerDocument&) { return std::make_shared<Registering>("registering", log); });
  auto doc = ServerDocument::create(f.server->registry, f.server);
  doc->setDocumentType("ops-hook");
  auto late = ServerDocument::create(f.server->registry, f.server);
  late->setDocumentType("ops-late");
  EXPECT_EQ(late->operators().size(), 1);

  std::thread registrar([&] {
    for (int i = 0; i < 200; ++i)
      ServerDocumentTypeOperators::addFactory(
        "ops-threads", [](ServerDocument&) { return std::make_shared<ServerDocumentOperator>(); });
  });
  int attached = 0;
  for (int i = 0; i < 50; ++i)
  {
    auto d = ServerDocument::create(f.server->registry, f.server);
    d->setDocumentType("ops-threads");
    attached += int(d->operators().size());
  }
  registrar.join();
  auto last = ServerDocument::create(f.server->registry, f.server);
  last->setDocumentType("ops-threads");
  EXPECT_LE(attached, 50 * 200);
  EXPECT_EQ(last->operators().size(), 200);
}
