// Torvik/crash/CrashReportDatabase.hpp - the folder of crash reports.
//
// Layout: "new" holds reports being written, "pending" those waiting for
// upload, "completed" the others; each report is "<uuid>.dmp" with an
// optional "<uuid>.meta" (creation time, upload state) and, while a writer
// or uploader works on it, "<uuid>.lock". "attachments/<uuid>" holds its
// attachments and "settings" the uploads flag and the client id. Every
// folder is created owner-only: reports hold process memory and the log.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace Torvik
{
  class CrashReportDatabase
  {
  public:
    enum OperationStatus
    {
      NoError = 0,
      ReportNotFound = 1,
      FileSystemError = 2,
      DatabaseError = 3,
      BusyError = 4,
      CannotRequestUpload = 5,
    };

    struct Report
    {
      QString uuid;
      QString filePath;
      /// Seconds since 1970.
      qint64 creationTime = 0;
      bool uploaded = false;
      int uploadAttempts = 0;
      qint64 lastUploadAttempt = 0;
      /// The collection server's id of an uploaded report.
      QString remoteId;
    };

    /// Opens the database on `path`, creating its folders and settings when
    /// missing; null (logged) when the folders cannot be made.
    static std::unique_ptr<CrashReportDatabase> open(const QString& path);
    ~CrashReportDatabase();

    QString path() const;
    /// The id of this installation's reports; empty when the settings are unreadable.
    QString clientId() const;
    bool uploadsEnabled() const;
    OperationStatus setUploadsEnabled(bool enabled);

    OperationStatus pendingReports(QList<Report>& reports) const;
    OperationStatus completedReports(QList<Report>& reports) const;
    OperationStatus lookUpReport(const QString& uuid, Report& report) const;

    /// Moves a completed report that was never uploaded back to "pending".
    OperationStatus requestUpload(const QString& uuid);
    /// Records an upload attempt of a pending report; a successful one moves
    /// it to "completed" with the server's id.
    OperationStatus recordUploadAttempt(const QString& uuid, bool succeeded, const QString& remoteId);
    /// Removes reports whose lock file is older than `lockAgeSeconds`: a writer
    /// that died left them. Returns how many reports were removed.
    int cleanDatabase(qint64 lockAgeSeconds);

    QString attachmentsPath(const QString& uuid) const;

    /// Takes the report's lock file in `folder` ("new", "pending",
    /// "completed"); false when another holder has it.
    bool lockReport(const QString& folder, const QString& uuid);
    void unlockReport(const QString& folder, const QString& uuid);

    /// Creates `path` owner-only (0700) with its missing parents; an existing
    /// folder of ours is restricted to its owner. False when that fails.
    static bool makePrivateFolder(const QString& path);

  private:
    CrashReportDatabase();
    class D;
    std::unique_ptr<D> m_d;
  };
}
