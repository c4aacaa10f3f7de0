/*
 * Builds the outgoing handshake bundle entry by entry and takes the incoming one apart. The
 * sender's methods append to one pending buffer through writeEntry, and nothing leaves until
 * writeUpdates hands that buffer over. The receiver walks the entries in order, passes load-module
 * to the dispatcher, logs errors and reads past the rest. Both directions rely on the same field
 * order, so a layout change must be made in the writing and the reading code together.
 */
#include <Wendrel/Handshake.hpp>

#include <Wendrel/BundleReader.hpp>
#include <Wendrel/BundleWriter.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QStringList>

#include <stdexcept>

namespace Wendrel
{
  void writeStringMap(BundleWriterCore& writer, const StringMap& map)
  {
    writer.writeValue<uint32_t>(uint32_t(map.size()));
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    {
      writer.writeAll(it.key());
      writer.writeAll(it.value());
    }
  }

  QString readText(BundleReaderCore& reader)
  {
    QByteArray bytes;
    reader.read(bytes);
    // The read above has consumed the whole field; only the returned text is cut at the zero.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
      bytes.truncate(zero);
    return QString::fromUtf8(bytes);
  }

  StringMap readStringMap(BundleReaderCore& reader)
  {
    const uint32_t count = reader.readValue<uint32_t>();
    StringMap map;
    // Each pair takes at least 8 bytes, so a count the bytes cannot hold
    // fails at the first missing pair without reserving anything.
    for (uint32_t i = 0; i < count; ++i)
    {
      // Read in a statement of its own, because the evaluation order of two reads inside one call
      // is unspecified and could swap key and value.
      const QString key = readText(reader);
      map.insert(key, readText(reader));
    }
    return map;
  }

  // Written at construction, so this entry precedes all others and the first writeUpdates has
  // something to send even if nothing else was added.
  HandshakeSender::HandshakeSender()
  {
    StringMap info;
    info.insert(QStringLiteral("application"), QStringLiteral("Wendrel"));
    info.insert(QStringLiteral("version"), QStringLiteral("2.14.5"));
    writeEntry(QStringLiteral("info"), [&](BundleWriterCore& writer) { writeStringMap(writer, info); });
  }

  HandshakeSender::~HandshakeSender() = default;

  // The length is unknown until the body has run, so a zero is written first and overwritten at
  // the end. With the field at 100 and the writer ending at 150 it becomes 46, as the field's own
  // 4 bytes do not count.
  void HandshakeSender::writeEntry(const QString& command, const std::function<void(BundleWriterCore&)>& body)
  {
    BundleWriter writer(m_buffer);
    const uint32_t lengthAt = writer.pos();
    writer.writeValue<uint32_t>(0);
    writer.writeAll(command);
    body(writer);
    writer.writeDataAt(lengthAt, writer.pos() - lengthAt - 4);
  }

  // Numbers start at 1 and rise with each call; 0 is the number writeUpdates sends the handshake
  // itself under.
  uint32_t HandshakeSender::writeLoadModule(const QByteArray& typeId)
  {
    const uint32_t number = m_nextModuleNumber++;
    writeEntry(QStringLiteral("load-module"), [&](BundleWriterCore& writer) {
      writer.writeValue<uint32_t>(number);
      writer.writeAll(QString::fromUtf8(typeId));
      writeStringMap(writer, {});
    });
    return number;
  }

  void HandshakeSender::writeOk(const QString& command, const QString& module, const QString& description)
  {
    writeEntry(QStringLiteral("ok"), [&](BundleWriterCore& writer) {
      writer.writeAll(command);
      writer.writeAll(module);
      writeStringMap(writer, {{QStringLiteral("description"), description}});
    });
  }

  void HandshakeSender::writeError(const QString& command, const QString& module, const QString& description)
  {
    writeEntry(QStringLiteral("error"), [&](BundleWriterCore& writer) {
      writer.writeAll(command);
      writer.writeAll(module);
      writeStringMap(writer, {{QStringLiteral("description"), description}});
    });
  }

  void HandshakeSender::writeUpdates(BundleOutput& output)
  {
    // A buffer no larger than the header holds no entry.
    if (m_buffer.packet().size() <= int(Bundle::HEADER_SIZE))
      return;
    output.finish(m_buffer, 0);
    // A fresh bundle keeps sent entries from going out again, so the info entry is sent once per
    // sender.
    m_buffer = Bundle();
  }

  HandshakeReceiver::HandshakeReceiver(BundleDispatcher& dispatcher)
    : BundleReceiver(MessageTypes::HANDSHAKE), m_dispatcher(dispatcher)
  {
  }

  // Known commands are read field by field and do not consult the length; only an unknown one
  // needs it to find the next entry.
  void HandshakeReceiver::handleBundle(BundleReader& reader)
  {
    while (!reader.atEnd())
    {
      const uint32_t length = reader.readValue<uint32_t>();
      const uint32_t start = reader.pos();
      const QString command = readText(reader);
      if (command == QLatin1String("info"))
      {
        readStringMap(reader);
      }
      else if (command == QLatin1String("load-module"))
      {
        const uint32_t number = reader.readValue<uint32_t>();
        const QByteArray typeId = readText(reader).toUtf8();
        // Read before the dispatcher is called, so a truncated map fails before the module is
        // handed on.
        const StringMap parameters = readStringMap(reader);
        m_dispatcher.handleLoadModule(number, typeId, parameters);
      }
      else if (command == QLatin1String("error"))
      {
        const QString answered = readText(reader);
        const QString module = readText(reader);
        const StringMap map = readStringMap(reader);
        QStringList pairs;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
          pairs << QStringLiteral("%1: %2").arg(it.key(), it.value());
        Torvik::Trace::error("HandshakeReceiver::handleBundle # error, command: %s, module: %s, additional info: %s",
                             answered.toUtf8().constData(), module.toUtf8().constData(),
                             pairs.join(QStringLiteral(", ")).toUtf8().constData());
      }
      else if (command == QLatin1String("ok"))
      {
        // The fields are unused but must be read, or the loop would take them for the next entry.
        readText(reader);
        readText(reader);
        readStringMap(reader);
      }
      else
      {
        Torvik::Trace::warning("HandshakeReceiver::handleBundle # Unknown command '%s'", command.toUtf8().constData());
        // The command text already counts towards the length: with length 40 and 12 bytes
        // consumed, 28 are skipped. A length of 5 would wrap around in the unsigned subtraction,
        // hence the check before it.
        const uint32_t consumed = reader.pos() - start;
        if (length < consumed)
          throw std::out_of_range("HandshakeReceiver::handleBundle # Corrupted message");
        reader.read(length - consumed);
      }
    }
  }
}
