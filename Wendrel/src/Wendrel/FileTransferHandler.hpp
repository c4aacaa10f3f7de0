// Wendrel/FileTransferHandler.hpp - copies files between two peers over one
// attribute-sync connection.
//
// Four text commands ride on the connection's lines: "sendfileinfo" asks
// for a file's description, "fileinfo" gives its size, part count and MD5,
// "sendparts" asks for its parts and "filepart" carries one part of at most
// 64 KiB as raw bytes behind its line. The receiving side keeps its
// bookkeeping in the asset base's download list, appends the parts to
// "<name>.filesync.part" and, when the digest of what arrived matches the
// announced one, makes the part file durable and renames it over the final
// name in one step. Either peer may send and receive, both at once.
//
// Every name from the peer passes the asset base's name and path checks
// before it touches a file; a "filepart" longer than the part size ends the
// session before anything is allocated. Uploads run on the shared background
// scheduler and never hold more than about 32 MiB in the writer.
#pragma once

#include <Wendrel/ConnectionThread.hpp>

#include <QtCore/QString>

#include <memory>

namespace Wendrel
{
  class AssetBase;

  class FileTransferHandler : public ConnectionThread
  {
  public:
    /// The result of one upload step.
    enum SendStatus
    {
      /// Work was done or the upload lock was busy: call again at once.
      Sending = 0,
      /// 32 MiB or more wait in the writer: call again after 0.1 s.
      BufferFull = 1,
      /// Nothing left to send.
      Done = 2,
      /// The connection is down with a file open: call again later.
      Waiting = 3,
    };

    static constexpr qint64 PART_SIZE = 65536;

    FileTransferHandler(Torvik::TCPSocket* socket, bool accepted, AssetBase& assetBase);
    /// Finishes the upload task; derived classes stop the connection and
    /// wait for its thread in their own destructor.
    ~FileTransferHandler() override;

    /// One upload step, called by the upload task.
    SendStatus sendFileParts();
    AssetBase& assetBase() const;

    /// The part count of a file of `size` bytes (0 for an empty file).
    static qint64 partCount(qint64 size);

  protected:
    /// The local root folder without a trailing "/": the asset base's root.
    virtual QString localRoot() const = 0;
    /// Bytes written to a download since its last report (every 20 parts
    /// and at its end).
    virtual void receiveProgress(qint64 bytes, const QString& name) = 0;
    /// A download ended: its file is in place (true) or it failed.
    virtual void downloadFinished(const QString& name, bool success);

    void requestFileInfo(const QString& name);
    /// Announces a local file to the peer; false when it is missing.
    bool sendFileInfo(const QString& name);

    bool parse(const QString& line) override;
    void connected() override;
    void disconnected() override;

  private:
    void receiveFileInfo(const QString& name, qint64 size, qint64 parts, const QString& md5);
    void receiveFilePart(const QString& name, qint64 length, qint64 part);
    void requestFileParts(const QString& name);
    void startFilePartsUploadTask(const QString& name);
    void startSendingfileParts();
    void continueSendingFileParts();

    class D;
    std::unique_ptr<D> m_d;
  };
}
