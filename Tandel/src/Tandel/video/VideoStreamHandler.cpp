/*
 * Connects one connection's video stream to the handler operations, in both directions. Incoming
 * chunks are parsed on arrival into `m_pending`, and their actions run only when
 * `processIncomingMessages()` is called. Outgoing messages all pass through `sendMessage()`, which
 * reuses one writer and one bundle. A standard exception from parsing or from an action is logged
 * and ends in `stopAfterError()`.
 */
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/video/VideoStreamException.hpp>

#include <Brisko/TransportManager.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <exception>
#include <typeinfo>
#include <utility>

namespace Tandel
{
  VideoStreamHandler::VideoStreamHandler(std::shared_ptr<Brisko::TransportManager> transport, uint32_t protocolVersion,
                                         uint32_t connectionId)
    : m_transport(std::move(transport)),
      m_writer(m_bundle, &m_statistics, protocolVersion),
      m_connectionId(connectionId)
  {
    // The actions are registered before the handler becomes the receiver, so the first chunk
    // already finds a complete factory. Without a transport nothing is received, and
    // `sendMessage()` writes its message but passes it to no one.
    registerVideoStreamActions(m_factory);
    if (m_transport)
      m_transport->setReceiver(STREAM_VIDEO, this);
  }

  VideoStreamHandler::~VideoStreamHandler()
  {
    // The transport holds a plain pointer to this handler, so it must be cleared before the object
    // goes. The comparison keeps a handler that has since taken over the stream registered.
    if (m_transport && m_transport->receiver(STREAM_VIDEO) == this)
      m_transport->setReceiver(STREAM_VIDEO, nullptr);
  }

  const QByteArray& VideoStreamHandler::className() const
  {
    // Worked out on first use, because during this base class's constructor `typeid(*this)` would
    // still name `VideoStreamHandler` and not the derived class. Later calls return the stored
    // name.
    if (m_className.isEmpty())
      m_className = Torvik::StringUtils::demangle(typeid(*this).name());
    return m_className;
  }

  void VideoStreamHandler::receiveData(int stream, const QByteArray& data)
  {
    if (stream != STREAM_VIDEO)
      Torvik::Trace::fatal("%s::receiveData # Wrong stream index %d", className().constData(), stream);
    Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG, "%s::receiveData received %u bytes of data",
                         className().constData(), unsigned(data.size()));
    try
    {
      const Wendrel::BundleCore bundle(data);
      // The reader takes the writer's protocol version, so both directions use the same one.
      MessageReader reader(bundle, &m_statistics, m_writer.protocolVersion());
      // New actions go behind those already waiting, so chunks that arrive between two processing
      // calls run in order of arrival. If the third message of a chunk fails to read, the first
      // two are already in `m_pending` when the exception is caught.
      m_factory.addActionsToList(reader, m_pending);
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("%s::receiveData # %u # Caught early exception %s", className().constData(), m_connectionId,
                           error.what());
      stopAfterError(QStringLiteral("Early problem in video handler: %1").arg(QString::fromUtf8(error.what())));
    }
  }

  void VideoStreamHandler::processIncomingMessages()
  {
    // Taken out first, so that a chunk received while an action runs (or an
    // action that stops the connection) never changes the list being run.
    VideoStreamActionFactory::ActionList actions;
    // The swap leaves `m_pending` empty; whatever arrives from here on waits for the next call.
    actions.swap(m_pending);
    for (const auto& action : actions)
    {
      // The try block is inside the loop, so an exception ends only its own action: after
      // `stopAfterError()` returns, the loop goes on with the next one.
      try
      {
        // Applied to a reference to a polymorphic object, `typeid` gives the actual class, so the
        // trace names for example `ActionVideoStreamStop` and not the base.
        const auto& performed = *action;
        Torvik::Trace::trace("TandelVideo", Torvik::Trace::DEBUG, "%s::processIncomingMessages # running action %s",
                             className().constData(),
                             Torvik::StringUtils::demangle(typeid(performed).name()).constData());
        action->performOnHandler(*this);
      }
      catch (const std::exception& error)
      {
        Torvik::Trace::error("%s::processIncomingMessages # %u # Caught exception %s", className().constData(),
                             m_connectionId, error.what());
        stopAfterError(QStringLiteral("Problem in video handler: %1").arg(QString::fromUtf8(error.what())));
      }
    }
  }

  void VideoStreamHandler::sendMessage(const MessageVideoBasic& message)
  {
    // The writer and its bundle still hold the state of the previous send, so each message starts
    // with a rewind. The packet is handed to the transport before another send can reuse the
    // bundle.
    m_writer.rewind();
    message.write(m_writer);
    if (m_transport)
      m_transport->addDataToWriteStream(STREAM_VIDEO, m_bundle.packet());
  }

  void VideoStreamHandler::sendVideoStreamStart(uint32_t documentWireId, const QByteArray& nodeId,
                                                const QByteArray& streamInfo)
  {
    MessageVideoStreamStart message;
    message.documentWireId = documentWireId;
    message.nodeId = nodeId;
    message.streamInfo = streamInfo;
    sendMessage(message);
  }

  void VideoStreamHandler::sendVideoStreamStop(uint32_t documentWireId, const QByteArray& nodeId)
  {
    MessageVideoStreamStop message;
    message.documentWireId = documentWireId;
    message.nodeId = nodeId;
    sendMessage(message);
  }

  void VideoStreamHandler::sendVideoStreamPacket(uint32_t documentWireId, const QByteArray& nodeId,
                                                 const QByteArray& data, uint32_t frameId)
  {
    MessageVideoStreamPacket message;
    message.documentWireId = documentWireId;
    message.nodeId = nodeId;
    message.data = data;
    message.frameId = frameId;
    sendMessage(message);
  }

  void VideoStreamHandler::sendVideoStreamRequestFrame(uint32_t documentWireId, const QByteArray& nodeId,
                                                       uint32_t frameId)
  {
    MessageVideoStreamRequestFrame message;
    message.documentWireId = documentWireId;
    message.nodeId = nodeId;
    message.frameId = frameId;
    sendMessage(message);
  }

  void VideoStreamHandler::sendVideoStreamException(uint32_t documentWireId, const QByteArray& nodeId,
                                                    const VideoStreamException& error)
  {
    // `toMessage()` fills in only the error's own fields, so the document and node that identify
    // the stream are added here. The common `frameId` is not set, as the receiving side reads
    // `errorFrameId`.
    MessageVideoStreamException message = error.toMessage();
    message.documentWireId = documentWireId;
    message.nodeId = nodeId;
    sendMessage(message);
  }
} // namespace Tandel
