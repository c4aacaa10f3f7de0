// Wendrel/WriterThread.hpp - the sending half of a protocol connection.
//
// Other threads queue entries (lists of chunks with a tag) and named update
// callbacks; the writer's thread sends them in order under the connection's
// write mutex, in pieces of at most 16 KiB, reports each piece as the event
// "data-written" (payload: the tag as a string value, the length as an int32
// value) and keeps an idle session alive with pings, closing it when the peer
// stops answering (event "error").
#pragma once

#include <Attrix/Node.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace Wendrel
{
  class ConnectionThread;

  class WriterThread : public Torvik::Thread, public Attrix::Node
  {
  public:
    /// Bytes of one socket write at most.
    static constexpr int PIECE_SIZE = 16384;

    explicit WriterThread(ConnectionThread* owner);
    /// Stops and waits for the thread; never call it on the writer's thread.
    ~WriterThread() override;

    void writeData(const QList<QByteArray>& chunks, const QByteArray& tag);
    void writeData(const QByteArray& data, const QByteArray& tag);
    /// Drops every queued entry with this tag (not one being sent).
    void removeFromBuffer(const QByteArray& tag);
    /// Runs `callback` once on the writer's thread under the write mutex;
    /// a later call with the same key replaces it. An empty callback is refused.
    void update(const QString& key, std::function<void()> callback);
    void stop();
    int64_t bufferedDataSize() const;

    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
