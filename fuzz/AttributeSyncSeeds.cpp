// AttributeSyncSeeds.cpp - the seeds of the attribute-sync fuzz targets: every
// attribute of the type registry as its bundle, and a peer's sessions as its
// controller sends them, with sliced events whole, out of order, repeated,
// cut short and refused.
#include "SeedFamilies.hpp"

#include <Torvik/formats/BinaryData.hpp>

#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeT.hpp>

#include <Wendrel/Bundle.hpp>
#include <Wendrel/BundleController.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/Connection.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace ZorvFuzz
{
  namespace
  {
    void bundleSeeds(const SeedWriter& seed)
    {
      const Wendrel::TypeRegistry registry;
      unsigned index = 0;
      for (const auto& entry : registry.attributeFactories)
      {
        std::unique_ptr<Attrix::Attribute> attribute(registry.createAttribute(entry.first));
        unsigned int announced = 0;
        unsigned int size = 0;
        Wendrel::BundleCore bundle;
        Wendrel::BundleWriterCore writer(bundle);
        registry.createSerializer(attribute.get(), announced, size)(writer);
        seed("WendrelBundleFuzz", char(index & 0xff) + bundle.packet());
        ++index;
      }
    }
    // Attribute-sync sessions as a peer's controller sends them: its first
    // output (handshake with the load-module entries, symbols, the
    // announcements, the "initialized" event), then an update and a removal;
    // and the handshake, the symbols and an announcement whose value is cut
    // short, followed by an update of that attribute.
    struct SyncCollector : Wendrel::Connection
    {
      std::vector<QByteArray> bundles;
      void send(const std::vector<Wendrel::Bundle>& sent) override
      {
        for (const Wendrel::Bundle& bundle : sent)
          bundles.push_back(bundle.packet());
      }
      std::vector<QByteArray> take() { return std::exchange(bundles, {}); }
    };

    QByteArray cutShort(const QByteArray& bundle, int drop)
    {
      QByteArray bytes = bundle.left(bundle.size() - drop);
      const uint32_t length = uint32_t(bytes.size()) - Wendrel::Bundle::HEADER_SIZE;
      std::memcpy(bytes.data(), &length, 4);
      return bytes;
    }

    QByteArray delivered(const std::vector<QByteArray>& bundles)
    {
      QByteArray out;
      for (const QByteArray& bundle : bundles)
        out += (out.isEmpty() ? QByteArray() : SEPARATOR) + bundle;
      return out;
    }

    /// One bundle of a peer's one-way event, as its controller sends it.
    QByteArray eventBundle(Wendrel::RemoteNode& node, Wendrel::BundleController& controller, SyncCollector& connection,
                           const QByteArray& name, Torvik::BinaryData& payload)
    {
      payload.setTotal(payload.pos());
      payload.setPos(0);
      node.eventProcess(name, payload);
      controller.update();
      QByteArray out;
      for (const QByteArray& bundle : connection.take())
        out += (out.isEmpty() ? QByteArray() : SEPARATOR) + bundle;
      return out;
    }

    Torvik::BinaryData sliceBegin(int32_t id, const QByteArray& name, int32_t sliceSize, int64_t total)
    {
      Torvik::BinaryData begin;
      begin.writeInt32(id);
      begin.writeString(name);
      begin.writeInt32(sliceSize);
      begin.writeInt64(total);
      return begin;
    }

    Torvik::BinaryData slice(int32_t id, int32_t index, const QByteArray& bytes)
    {
      Torvik::BinaryData data;
      data.writeInt32(id);
      data.writeInt32(index);
      data.writeBlob(bytes.constData(), int(bytes.size()));
      return data;
    }

    // Sliced events after a peer's first output: one sent whole by
    // the sender's own slicing, and slices laid out one bundle each, out of
    // order, repeated, of an unknown event, beyond the last index, cut short,
    // and begins that are refused (no slice size, too large a total, an id
    // already open, more open events than allowed).
    void sliceSeeds(const SeedWriter& seed)
    {
      Wendrel::RemoteNode node;
      auto connection = std::make_shared<SyncCollector>();
      Wendrel::BundleControllerParams params;
      params.connection = connection;
      auto controller = Wendrel::BundleController::create(node, params);
      new Attrix::AttributeT<float>(&node, "x", 1.5f);
      controller->update();
      const QByteArray head = delivered(connection->take());

      Torvik::BinaryData whole;
      whole.writeString(QByteArray("a sliced note of some length"));
      whole.setTotal(whole.pos());
      whole.setPos(0);
      node.eventProcessSlice("note", whole, 5);
      controller->update();
      // The sliced event defines the names of the slice events: the seeds
      // below start with it.
      const QByteArray sliced = head + SEPARATOR + delivered(connection->take());
      seed("AttributeSyncFuzz", char(0) + sliced);

      const auto event = [&](const QByteArray& name, Torvik::BinaryData payload) {
        return eventBundle(node, *controller, *connection, name, payload);
      };
      const QByteArray begin = event("event-slice-begin", sliceBegin(7, "note", 4, 10));
      const QByteArray s0 = event("event-slice", slice(7, 0, "abcd"));
      const QByteArray s1 = event("event-slice", slice(7, 1, "efgh"));
      const QByteArray s2 = event("event-slice", slice(7, 2, "ij"));
      const QByteArray unknown = event("event-slice", slice(8, 0, "abcd"));
      const QByteArray beyond = event("event-slice", slice(7, 3, "kl"));
      const QByteArray negative = event("event-slice", slice(7, -1, "mn"));
      const QByteArray shortSlice = event("event-slice", slice(7, 1, "e"));
      seed("AttributeSyncFuzz", char(4) + joined({sliced, begin, s0, s2, s0, unknown, beyond, negative, s1}));
      seed("AttributeSyncFuzz", char(0) + joined({sliced, begin, s0, shortSlice, s1, s2, begin, s0}));
      const QByteArray noSize = event("event-slice-begin", sliceBegin(9, "note", 0, 10));
      const QByteArray huge = event("event-slice-begin", sliceBegin(10, "note", 4, int64_t(1) << 40));
      const QByteArray negativeTotal = event("event-slice-begin", sliceBegin(11, "note", 4, -1));
      QByteArray many = sliced + SEPARATOR + begin;
      for (int32_t id = 100; id < 170; ++id)
        many += SEPARATOR + event("event-slice-begin", sliceBegin(id, "note", 1, 1000));
      seed("AttributeSyncFuzz", char(4) + joined({sliced, begin, noSize, huge, negativeTotal, begin, s0, s1, s2}));
      seed("AttributeSyncFuzz", char(1) + many + SEPARATOR + event("event-slice", slice(100, 999, "z")));
      controller.reset();
    }

    void attributeSyncSeeds(const SeedWriter& seed)
    {
      Wendrel::RemoteNode node;
      auto connection = std::make_shared<SyncCollector>();
      Wendrel::BundleControllerParams params;
      params.connection = connection;
      auto controller = Wendrel::BundleController::create(node, params);
      auto* x = new Attrix::AttributeT<float>(&node, "x", 1.5f);
      auto* deep = new Attrix::AttributeT<float>();
      node.addDeepAttribute("a/b/c", deep);
      controller->update();
      const std::vector<QByteArray> first = connection->take();
      *x = 2.5f;
      *deep = 7.0f;
      controller->update();
      const std::vector<QByteArray> update = connection->take();
      delete deep;
      controller->update();
      const std::vector<QByteArray> removal = connection->take();
      controller.reset();

      std::vector<QByteArray> whole = first;
      whole.insert(whole.end(), update.begin(), update.end());
      whole.insert(whole.end(), removal.begin(), removal.end());
      for (char flags : {char(0), char(1), char(4)})
        seed("AttributeSyncFuzz", flags + delivered(whole));
      sliceSeeds(seed);
      if (first.size() >= 3)
      {
        // The handshake with the load-module entries, the symbols, the
        // announcement cut short, then the update of the same attributes.
        for (int drop : {2, 4})
        {
          std::vector<QByteArray> cut = {first[0], first[1], cutShort(first[2], drop)};
          cut.insert(cut.end(), update.begin(), update.end());
          seed("AttributeSyncFuzz", char(drop == 2 ? 0 : 4) + delivered(cut));
        }
      }
    }
  } // namespace

  void writeAttributeSyncSeeds(const SeedWriter& seed)
  {
    bundleSeeds(seed);
    attributeSyncSeeds(seed);
  }
} // namespace ZorvFuzz
