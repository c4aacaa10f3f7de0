#include <Torvik/crash/CrashReportDatabase.hpp>

#include <Torvik/crash/CrashHandlerPrivate.hpp>
#include <Torvik/fs/PrivateFolder.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Torvik
{
  namespace
  {
    const char* const ReportFolders[] = {"new", "pending", "completed"};

    QMap<QString, QString> readKeyValues(const QString& path, bool* ok)
    {
      QMap<QString, QString> values;
      QFile file(path);
      *ok = file.open(QIODevice::ReadOnly);
      if (!*ok)
        return values;
      // A settings or meta file is a few lines; anything larger is not ours.
      const QByteArray bytes = file.read(64 * 1024);
      for (const QByteArray& line : bytes.split('\n'))
      {
        if (line.isEmpty())
          continue;
        const int eq = line.indexOf('=');
        if (eq <= 0)
        {
          *ok = false;
          return {};
        }
        values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
      }
      return values;
    }

    bool writeKeyValues(const QString& path, const QMap<QString, QString>& values)
    {
      QByteArray text;
      for (auto it = values.begin(); it != values.end(); ++it)
        text += it.key().toUtf8() + '=' + it.value().toUtf8() + '\n';
      return FileUtils::writeTextFile(QFile::encodeName(path).constData(), text.constData());
    }

    bool isUuid(const QString& text)
    {
      if (text.size() != 36)
        return false;
      for (int i = 0; i < 36; ++i)
      {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
          if (c != '-')
            return false;
        }
        else if (!c.isDigit() && !(c >= 'a' && c <= 'f'))
        {
          return false;
        }
      }
      return true;
    }
  }

  class CrashReportDatabase::D
  {
  public:
    QString path;

    QString settingsPath() const { return path + "/settings"; }
    QString file(const char* folder, const QString& uuid, const char* suffix) const
    {
      return path + '/' + folder + '/' + uuid + suffix;
    }

    bool readSettings(QMap<QString, QString>& values) const
    {
      bool ok = false;
      values = readKeyValues(settingsPath(), &ok);
      return ok && isUuid(values.value("client_id"));
    }

    OperationStatus list(const char* folder, QList<Report>& reports) const
    {
      reports.clear();
      const QString dirPath = path + '/' + folder;
      if (::access(QFile::encodeName(dirPath).constData(), R_OK | X_OK) != 0)
        return FileSystemError;
      const QStringList names = QDir(dirPath).entryList({"*.dmp"}, QDir::Files, QDir::Name);
      for (const QString& name : names)
      {
        const QString uuid = name.left(name.size() - 4);
        if (!isUuid(uuid))
          continue;
        reports.append(load(folder, uuid));
      }
      return NoError;
    }

    Report load(const char* folder, const QString& uuid) const
    {
      Report report;
      report.uuid = uuid;
      report.filePath = file(folder, uuid, ".dmp");
      bool ok = false;
      const QMap<QString, QString> meta = readKeyValues(file(folder, uuid, ".meta"), &ok);
      report.creationTime = meta.value("creation_time").toLongLong();
      if (report.creationTime <= 0)
        report.creationTime = QFileInfo(report.filePath).lastModified().toSecsSinceEpoch();
      report.uploaded = meta.value("uploaded") == "1";
      report.uploadAttempts = meta.value("upload_attempts").toInt();
      report.lastUploadAttempt = meta.value("last_upload_attempt").toLongLong();
      report.remoteId = meta.value("id");
      return report;
    }

    bool writeMeta(const char* folder, const Report& report) const
    {
      QMap<QString, QString> meta;
      meta.insert("creation_time", QString::number(report.creationTime));
      meta.insert("uploaded", report.uploaded ? "1" : "0");
      meta.insert("upload_attempts", QString::number(report.uploadAttempts));
      meta.insert("last_upload_attempt", QString::number(report.lastUploadAttempt));
      if (!report.remoteId.isEmpty())
        meta.insert("id", report.remoteId);
      return writeKeyValues(file(folder, report.uuid, ".meta"), meta);
    }

    // Moves the report's files between folders; the dump last, so that a
    // listing never shows a dump without its record.
    bool move(const char* from, const char* to, const QString& uuid) const
    {
      const QByteArray metaFrom = QFile::encodeName(file(from, uuid, ".meta"));
      const QByteArray metaTo = QFile::encodeName(file(to, uuid, ".meta"));
      if (::access(metaFrom.constData(), F_OK) == 0 && ::rename(metaFrom.constData(), metaTo.constData()) != 0)
        return false;
      return ::rename(QFile::encodeName(file(from, uuid, ".dmp")).constData(),
                      QFile::encodeName(file(to, uuid, ".dmp")).constData()) == 0;
    }
  };

  CrashReportDatabase::CrashReportDatabase() : m_d(std::make_unique<D>()) {}

  CrashReportDatabase::~CrashReportDatabase() = default;

  bool CrashReportDatabase::makePrivateFolder(const QString& path) { return detail::makePrivateFolder(path); }

  std::unique_ptr<CrashReportDatabase> CrashReportDatabase::open(const QString& path)
  {
    std::unique_ptr<CrashReportDatabase> db(new CrashReportDatabase());
    db->m_d->path = QDir::cleanPath(QDir(path).absolutePath());
    bool made = makePrivateFolder(db->m_d->path);
    for (const char* folder : ReportFolders)
      made = made && makePrivateFolder(db->m_d->path + '/' + folder);
    made = made && makePrivateFolder(db->m_d->path + "/attachments");
    if (!made)
    {
      Trace::error("CrashReportDatabase::open # Cannot create the report folders in '%s': %s",
                   QFile::encodeName(path).constData(), std::strerror(errno));
      return nullptr;
    }
    QMap<QString, QString> settings;
    if (!QFileInfo::exists(db->m_d->settingsPath()))
    {
      char uuid[40];
      CrashHandler::detail::makeUuid(uuid);
      settings.insert("client_id", QString::fromLatin1(uuid));
      settings.insert("uploads_enabled", "0");
      if (!writeKeyValues(db->m_d->settingsPath(), settings))
        Trace::error("CrashReportDatabase::open # Cannot write '%s'",
                     QFile::encodeName(db->m_d->settingsPath()).constData());
    }
    return db;
  }

  QString CrashReportDatabase::path() const { return m_d->path; }

  QString CrashReportDatabase::clientId() const
  {
    QMap<QString, QString> settings;
    return m_d->readSettings(settings) ? settings.value("client_id") : QString();
  }

  bool CrashReportDatabase::uploadsEnabled() const
  {
    QMap<QString, QString> settings;
    return m_d->readSettings(settings) && settings.value("uploads_enabled") == "1";
  }

  CrashReportDatabase::OperationStatus CrashReportDatabase::setUploadsEnabled(bool enabled)
  {
    QMap<QString, QString> settings;
    if (!m_d->readSettings(settings))
      return DatabaseError;
    settings.insert("uploads_enabled", enabled ? "1" : "0");
    return writeKeyValues(m_d->settingsPath(), settings) ? NoError : FileSystemError;
  }

  CrashReportDatabase::OperationStatus CrashReportDatabase::pendingReports(QList<Report>& reports) const
  {
    return m_d->list("pending", reports);
  }

  CrashReportDatabase::OperationStatus CrashReportDatabase::completedReports(QList<Report>& reports) const
  {
    return m_d->list("completed", reports);
  }

  CrashReportDatabase::OperationStatus CrashReportDatabase::lookUpReport(const QString& uuid, Report& report) const
  {
    if (!isUuid(uuid))
      return ReportNotFound;
    for (const char* folder : {"pending", "completed"})
    {
      if (QFileInfo::exists(m_d->file(folder, uuid, ".dmp")))
      {
        report = m_d->load(folder, uuid);
        return NoError;
      }
    }
    return ReportNotFound;
  }

  CrashReportDatabase::OperationStatus CrashReportDatabase::requestUpload(const QString& uuid)
  {
    QMap<QString, QString> settings;
    if (!m_d->readSettings(settings))
      return DatabaseError;
    if (!isUuid(uuid))
      return ReportNotFound;
    if (QFileInfo::exists(m_d->file("pending", uuid, ".dmp")))
      return NoError;
    if (!QFileInfo::exists(m_d->file("completed", uuid, ".dmp")))
      return ReportNotFound;
    const Report report = m_d->load("completed", uuid);
    if (report.uploaded || settings.value("uploads_enabled") != "1")
      return CannotRequestUpload;
    if (!lockReport("completed", uuid))
      return BusyError;
    const bool moved = m_d->move("completed", "pending", uuid);
    unlockReport("completed", uuid);
    return moved ? NoError : FileSystemError;
  }

  CrashReportDatabase::OperationStatus CrashReportDatabase::recordUploadAttempt(const QString& uuid, bool succeeded,
                                                                                const QString& remoteId)
  {
    if (!isUuid(uuid) || !QFileInfo::exists(m_d->file("pending", uuid, ".dmp")))
      return ReportNotFound;
    Report report = m_d->load("pending", uuid);
    report.uploadAttempts += 1;
    report.lastUploadAttempt = QDateTime::currentSecsSinceEpoch();
    report.uploaded = succeeded;
    report.remoteId = remoteId;
    if (!m_d->writeMeta("pending", report))
      return FileSystemError;
    if (!succeeded)
      return NoError;
    return m_d->move("pending", "completed", uuid) ? NoError : FileSystemError;
  }

  int CrashReportDatabase::cleanDatabase(qint64 lockAgeSeconds)
  {
    int removed = 0;
    const QDateTime limit = QDateTime::currentDateTime().addSecs(-lockAgeSeconds);
    for (const char* folder : ReportFolders)
    {
      const QDir dir(m_d->path + '/' + folder);
      for (const QFileInfo& lock : dir.entryInfoList({"*.lock"}, QDir::Files))
      {
        if (lock.lastModified() >= limit)
          continue;
        const QString uuid = lock.completeBaseName();
        QFile::remove(m_d->file(folder, uuid, ".dmp"));
        QFile::remove(m_d->file(folder, uuid, ".meta"));
        QFile::remove(lock.filePath());
        QDir(attachmentsPath(uuid)).removeRecursively();
        ++removed;
      }
    }
    return removed;
  }

  QString CrashReportDatabase::attachmentsPath(const QString& uuid) const { return m_d->path + "/attachments/" + uuid; }

  bool CrashReportDatabase::lockReport(const QString& folder, const QString& uuid)
  {
    const QByteArray path = QFile::encodeName(m_d->path + '/' + folder + '/' + uuid + ".lock");
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return false;
    // The lock is the file itself; the process id inside only helps a reader.
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, pid.constData(), static_cast<size_t>(pid.size()));
    ::close(fd);
    return true;
  }

  void CrashReportDatabase::unlockReport(const QString& folder, const QString& uuid)
  {
    QFile::remove(m_d->path + '/' + folder + '/' + uuid + ".lock");
  }
}
