// AttributeSyncFuzz.cpp - libFuzzer target over the receiving side of an
// attribute-sync session: a bundle controller over a small local tree is fed
// the peer's bundles (handshake, symbols, announcements, updates, removals,
// one-way events) as they would arrive on the connection.
//
// The first input byte sets the session: bit 0 makes this side the master,
// bit 1 keeps attributes the peer announces from being created here, bit 2
// hands each bundle over in a batch of its own with an update cycle after it.
// The rest is the bundles, separated by ZorvFuzz::DELIVERY_SEPARATOR, each a
// 16-byte header and its payload. The controller refuses bad bundles itself
// (it logs and drops them), so any crash, sanitizer report or escaping
// exception is a finding.
#include "FuzzSupport.hpp"

#include <Wendrel/Bundle.hpp>
#include <Wendrel/BundleController.hpp>
#include <Wendrel/Connection.hpp>
#include <Wendrel/RemoteNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
  /// Keeps only the count of what the controller sends, so that a long run
  /// does not pile up bundles.
  struct CountingConnection : Wendrel::Connection
  {
    uint64_t bundles = 0;
    void send(const std::vector<Wendrel::Bundle>& sent) override { bundles += sent.size(); }
  };

  /// The deliveries of the input as bundles. The session's reader frames a
  /// bundle by its length word, so each delivery gets the length of what
  /// follows its header; a delivery shorter than a header is dropped.
  std::vector<Wendrel::Bundle> bundlesOf(const QByteArray& input)
  {
    std::vector<Wendrel::Bundle> bundles;
    for (QByteArray bytes : ZorvFuzz::deliveries(input))
    {
      if (bytes.size() < int(Wendrel::Bundle::HEADER_SIZE))
        continue;
      const uint32_t length = uint32_t(bytes.size()) - Wendrel::Bundle::HEADER_SIZE;
      std::memcpy(bytes.data(), &length, 4);
      bundles.emplace_back(bytes);
    }
    return bundles;
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const uint8_t flags = data[0];
  const std::vector<Wendrel::Bundle> bundles =
    bundlesOf(QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1)));

  Wendrel::RemoteNode node;
  // Local attributes the peer's announcements can meet: a value, a value in
  // a nested node, and a value where the peer may expect a node.
  new Attrix::AttributeT<float>(&node, "x", 1.0f);
  auto* nested = new Attrix::Node(&node, "n");
  new Attrix::AttributeT<int>(nested, "v", 3);
  new Attrix::AttributeT<float>(&node, "leaf", 2.0f);

  auto connection = std::make_shared<CountingConnection>();
  Wendrel::BundleControllerParams params;
  params.connection = connection;
  params.master = (flags & 1) != 0;
  params.createMissingAttributes = (flags & 2) == 0;
  auto controller = Wendrel::BundleController::create(node, params);
  controller->update();
  if (flags & 4)
  {
    for (const Wendrel::Bundle& bundle : bundles)
    {
      controller->process({bundle});
      controller->update();
    }
  }
  else
  {
    controller->process(bundles);
    controller->update();
  }
  controller.reset();
  Attrix::Node::processQueue();
  return 0;
}
