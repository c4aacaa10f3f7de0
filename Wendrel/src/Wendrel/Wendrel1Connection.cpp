/*
 * Sends and receives batches of bundles as one text line followed by the raw packets. The sending
 * side joins the line and the packets into a single buffer entry; the receiving side takes the
 * count from a line already read, then pulls each header and payload from the connection itself.
 * The controller gets a batch only after its last bundle has been read and parsed. A failed read
 * just ends the call, while a broken limit or a malformed bundle also aborts the session.
 */
#include <Wendrel/Wendrel1Connection.hpp>

#include <Wendrel/BundleController.hpp>
#include <Wendrel/ConnectionThread.hpp>
#include <Wendrel/SessionSettings.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QList>
#include <QtCore/QString>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Wendrel
{
  void Wendrel1Connection::send(const std::vector<Bundle>& bundles)
  {
    if (bundles.empty())
      return;
    std::shared_ptr<ConnectionThread> connection = m_connection.lock();
    if (!connection)
      return;
    // Support is tested only on a live connection: before it is established the batch is still
    // queued.
    if (connection->isConnected() && !connection->isWendrel15Supported())
      return;
    QList<QByteArray> chunks;
    chunks.reserve(int(bundles.size()) + 1);
    chunks.append(QStringLiteral("wendrel2 %1\n").arg(bundles.size()).toUtf8());
    for (const Bundle& bundle : bundles)
      chunks.append(bundle.packet());
    connection->writeBuffer(chunks, "wendrel2");
  }

  bool processWendrel2(const std::shared_ptr<BundleController>& controller, ConnectionThread& connection,
                       const QString& line, uint64_t* received)
  {
    if (!line.startsWith(QLatin1String("wendrel2 ")))
      return false;
    bool ok = false;
    // Nine is the length of "wendrel2 ", so "wendrel2 3" yields 3. Text that isn't a number
    // returns false, as for a foreign line.
    const long long count = line.mid(9).toLongLong(&ok);
    if (!ok)
      return false;
    if (count < 0 || count > SessionSettings::maxBatchCount())
    {
      Torvik::Trace::error("processWendrel2 # refused a batch of %lld bundles", count);
      connection.abortSession("bundle count out of range");
      return true;
    }
    const int64_t maxBundle = SessionSettings::maxBundleBytes();
    std::vector<Bundle> bundles;
    for (long long i = 0; i < count; ++i)
    {
      QByteArray bytes(int(Bundle::HEADER_SIZE), '\0');
      if (!connection.readData(reinterpret_cast<unsigned char*>(bytes.data()), int(Bundle::HEADER_SIZE)))
      {
        Torvik::Trace::warning("processWendrel2 # Failed to read Bundle header");
        return true;
      }
      // The first four header bytes hold the payload size, which leaves out the header itself.
      uint32_t payload = 0;
      std::memcpy(&payload, bytes.constData(), 4);
      // The sum is formed in 64 bits because a payload near 4 GiB would wrap in 32 bits and slip
      // under the limit.
      if (int64_t(Bundle::HEADER_SIZE) + int64_t(payload) > maxBundle)
      {
        Torvik::Trace::error("processWendrel2 # refused a bundle of %u payload bytes", payload);
        connection.abortSession("bundle size out of range");
        return true;
      }
      // Grows with what arrives: 1 MiB at a time.
      constexpr uint32_t STEP = 1u << 20;
      uint32_t got = 0;
      while (got < payload)
      {
        const uint32_t n = std::min(STEP, payload - got);
        // `resize` may move the array, so the offset is kept and the pointer is taken again
        // afterwards. A payload of 2.5 MiB arrives in steps of 1, 1 and 0.5 MiB.
        const int at = bytes.size();
        bytes.resize(at + int(n));
        if (!connection.readData(reinterpret_cast<unsigned char*>(bytes.data() + at), int(n)))
        {
          Torvik::Trace::warning("processWendrel2 # Failed to read Bundle");
          return true;
        }
        got += n;
      }
      try
      {
        bundles.emplace_back(bytes);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("processWendrel2 # %s", e.what());
        connection.abortSession("malformed bundle");
        return true;
      }
    }
    // A batch cut short returns earlier, so its bundles are neither counted nor handed over.
    if (received)
      *received += bundles.size();
    if (controller)
      controller->scheduleProcess(bundles);
    return true;
  }
}
