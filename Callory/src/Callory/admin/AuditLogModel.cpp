// Callory/admin/AuditLogModel.cpp - the audit log model: the query parameters,
// the JSON pages with their next-page link, and the shared CSV exports.
#include <Callory/admin/AuditLogModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <Async/ExceptionWrapper.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryFile>
#include <QtCore/QUrl>

#include <exception>
#include <map>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    constexpr const char* auditLogModule = "Callory";

    /// The filter parameters, in the order the next-page link repeats them.
    const QStringList& auditLogQueryParams()
    {
      // The names serve twice: parseQuery accepts only these (plus per_page and cursor), and
      // nextPageLink copies only these. A filter added here must also be read in parseQuery, or it
      // would be accepted and then ignored.
      static const QStringList names{QStringLiteral("created_after"), QStringLiteral("created_before"),
                                     QStringLiteral("target_type"), QStringLiteral("target_id"),
                                     QStringLiteral("author_id")};
      return names;
    }

    // Readable type name for the error texts; type_index::name() alone gives the compiler's own
    // spelling.
    QString auditLogTypeName(const std::type_index& type)
    {
      return QString::fromUtf8(Torvik::StringUtils::demangle(type.name()));
    }

    /// The export requests waiting for the export of a query; equal queries
    /// keep the arrival order of their requests (a multimap inserts behind
    /// the equal keys). Main thread only.
    std::multimap<Tandel::AuditLog::Query, int>& auditLogWaiting()
    {
      // The key is the filter alone, without page size or cursor, so requests that differ only in
      // per_page wait for the same export. The multimap relies on the ordering of Query to
      // recognise equal filters.
      static std::multimap<Tandel::AuditLog::Query, int> waiting;
      return waiting;
    }

    /// The answered export requests not yet unsubscribed, with their file
    /// (empty after a failed export). Main thread only.
    std::map<int, AuditLogModel::ExportFile>& auditLogReceived()
    {
      // Each entry shares ownership of the QTemporaryFile, which deletes its file on destruction.
      // The entry is therefore what keeps the download on disk until unsubscribe erases it.
      static std::map<int, AuditLogModel::ExportFile> received;
      return received;
    }

    // Answers two questions: whether a new request may join a waiting one, and whether an export
    // under way still has a taker. Main thread only, like the map it reads.
    bool auditLogIsWaiting(const Tandel::AuditLog::Query& query) { return auditLogWaiting().contains(query); }

    /// A date-time parameter, or the refusal naming it.
    std::expected<QDateTime, QString> auditLogTime(const QString& name, const QString& text)
    {
      const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
      // The two-argument arg() fills both places in one pass, so a "%1" inside the client's text
      // is not taken for a placeholder.
      if (!time.isValid())
        return std::unexpected(
          QStringLiteral(
            "Can't parse %1 parameter: \"%2\". It is expected to be in ISO 8601 extended format with milliseconds")
            .arg(name, text));
      return time;
    }

    // write() gives -1 on an error and may give a smaller count, and both end in the exception.
    // The file is buffered, so success here does not prove that the bytes reached the disk;
    // exportCSV flushes at the end for that.
    void auditLogWriteChecked(QTemporaryFile& file, const QByteArray& bytes)
    {
      if (file.write(bytes) != bytes.size())
        throw std::runtime_error(
          QStringLiteral("Can't write to file %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    }
  } // namespace

  // The eight columns must stay in the order in which csvLine joins its fields.
  const char* const AuditLogModel::CsvHeader = "ID,AuthorID,IP,Created,TargetType,TargetID,Action,Details";

  class AuditLogModel::D
  {
  public:
    D(Callory& callory, Tandel::AuditLog& auditLog, const Tandel::User& user)
      : callory(callory), auditLog(auditLog), user(user)
    {
    }

    Callory& callory;
    Tandel::AuditLog& auditLog;
    // Kept for actingUser() and replaced by setActingUser(). No query in this class depends on it,
    // so models with different users can wait for the same export.
    Tandel::User user;
    /// The export requests of this model that have not been unsubscribed.
    std::set<int> subscribers;
  };

  AuditLogModel::AuditLogModel(Callory& callory, Tandel::AuditLog& auditLog, const Tandel::User& actingUser)
    : m_d(std::make_unique<D>(callory, auditLog, actingUser))
  {
  }

  // Defined here because unique_ptr needs the complete type D to destroy it, and the header only
  // declares D.
  AuditLogModel::~AuditLogModel() = default;

  void AuditLogModel::setActingUser(const Tandel::User& user) { m_d->user = user; }

  const Tandel::User& AuditLogModel::actingUser() const { return m_d->user; }

  QString AuditLogModel::docId() const { return QString(); }

  QByteArray AuditLogModel::docType() const { return QByteArrayLiteral("audit-log"); }

  bool AuditLogModel::hasUploadingAssets() const { return false; }

  bool AuditLogModel::hasBeenArchived() const { return false; }

  bool AuditLogModel::hasSubscribers() const { return !m_d->subscribers.empty(); }

  bool AuditLogModel::hasSubscriber(int requestId) const { return m_d->subscribers.contains(requestId); }

  // Gives a copy, so a caller can unsubscribe ids while it walks through the result.
  std::set<int> AuditLogModel::subscribers() const { return m_d->subscribers; }

  // Counts requests, not exports: two requests waiting for one shared export count as 2.
  std::size_t AuditLogModel::waitingExports() { return auditLogWaiting().size(); }

  std::size_t AuditLogModel::receivedExports() { return auditLogReceived().size(); }

  // Checks unknown names first, then the filters, then the paging, and stops at the first refusal.
  // By then `query` may already be partly filled, so a caller must drop it after an error. A
  // parameter that is absent leaves its member as the caller passed it.
  std::expected<void, QString> AuditLogModel::parseQuery(const VariantMap& parameters, Tandel::AuditLog::Query& query,
                                                         Tandel::AuditLog::Pagination& pagination)
  {
    // QMap keeps its names in ascending order: the first unknown one is named.
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it)
    {
      const QString& name = it.key();
      // An unknown name is refused rather than skipped, so a misspelt filter can't silently widen
      // the result.
      if (!auditLogQueryParams().contains(name) && name != QLatin1String("per_page") && name != QLatin1String("cursor"))
        return std::unexpected(QStringLiteral("Unsupported query parameter: %1").arg(name));
    }
    // Tells an absent parameter (nullopt) from one given without a value (an empty string).
    // "per_page=" thus reaches the number check and is refused there, instead of counting as not
    // given.
    const auto text = [&](const char* name) -> std::optional<QString> {
      const auto it = parameters.constFind(QLatin1String(name));
      if (it == parameters.constEnd())
        return std::nullopt;
      return it->toString();
    };

    if (const std::optional<QString> value = text("created_after"))
    {
      auto time = auditLogTime(QStringLiteral("created_after"), *value);
      if (!time)
        return std::unexpected(time.error());
      query.createdAfter = *time;
    }
    if (const std::optional<QString> value = text("created_before"))
    {
      auto time = auditLogTime(QStringLiteral("created_before"), *value);
      if (!time)
        return std::unexpected(time.error());
      query.createdBefore = *time;
    }
    if (const std::optional<QString> value = text("target_type"))
    {
      // None is the sign of an unrecognised name, so this method never stores None as a filter.
      const Tandel::AuditEntryTarget::Type type = Tandel::AuditEntryTarget::parseType(*value);
      if (type == Tandel::AuditEntryTarget::Type::None)
        return std::unexpected(QStringLiteral("%1 is not a valid value for target_type").arg(*value));
      query.targetType = type;
    }
    if (const std::optional<QString> value = text("target_id"))
      query.targetId = *value;
    if (const std::optional<QString> value = text("author_id"))
    {
      bool ok = false;
      // Read as signed so that "-5" gets the clearer non-negative refusal. 0 is accepted, while
      // 3000000000 doesn't fit an int and is reported as not an integer.
      const int author = value->toInt(&ok);
      if (!ok)
        return std::unexpected(QStringLiteral("author_id \"%1\" is not an integer").arg(*value));
      if (author < 0)
        return std::unexpected(QStringLiteral("author_id %1 should be non-negative").arg(author));
      query.authorId = author;
    }
    if (const std::optional<QString> value = text("per_page"))
    {
      bool ok = false;
      // "-1" already fails this conversion. Of the numbers that pass, 10000 is the last one
      // accepted and 10001 is out of range.
      const uint perPage = value->toUInt(&ok);
      if (!ok)
        return std::unexpected(QStringLiteral("per_page %1 is not an unsigned integer").arg(*value));
      // 0 would give an empty page whose link names the same page again, and
      // the largest values leave no room for the row that tells whether a
      // page follows.
      if (perPage < 1 || perPage > MaxPageSize)
        return std::unexpected(QStringLiteral("per_page %1 is out of range").arg(perPage));
      pagination.perPage = perPage;
    }
    if (const std::optional<QString> value = text("cursor"))
    {
      bool ok = false;
      const uint cursor = value->toUInt(&ok);
      if (!ok)
        return std::unexpected(QStringLiteral("cursor %1 is not an unsigned integer").arg(*value));
      // Depends on per_page having been parsed above, so the two blocks can't change places.
      // "per_page=50&cursor=200" passes, "cursor=200" alone is refused.
      if (!pagination.perPage)
        return std::unexpected(QStringLiteral("per_page is mandatory with cursor"));
      pagination.cursor = cursor;
    }
    return {};
  }

  bool AuditLogModel::refuseElementType(const Request& request, const std::type_index& elementType)
  {
    // Only the two list operations ask this; the other operations refuse whatever the type is.
    // After true the answer is already sent, so the caller just returns.
    if (elementType == std::type_index(typeid(AuditLogEvent)))
      return false;
    m_d->callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("AuditLogModel doesn't support operations on element type %1").arg(auditLogTypeName(elementType)));
    return true;
  }

  bool AuditLogModel::parseOrRefuse(const Request& request, const VariantMap& parameters,
                                    Tandel::AuditLog::Query& query, Tandel::AuditLog::Pagination& pagination)
  {
    const std::expected<void, QString> parsed = parseQuery(parameters, query, pagination);
    if (parsed)
      return true;
    // The refusal can quote client text, so it goes in as an argument of "%s" and never as the
    // format itself.
    Torvik::Trace::trace(auditLogModule, Torvik::Trace::ERROR, "%s", qPrintable(parsed.error()));
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, parsed.error());
    return false;
  }

  // With author_id=7 in the request and a next page of size 50 at cursor 120, the link ends in
  // "/api/v1/audit-log?author_id=7&per_page=50&cursor=120".
  QString AuditLogModel::nextPageLink(const VariantMap& parameters, const Tandel::AuditLog::Pagination& next) const
  {
    QString link = m_d->callory.server().settings().externalURL().toString() + QStringLiteral("/api/v1/audit-log");
    bool first = true;
    // Walking the fixed list instead of `parameters` leaves out the request's own per_page and
    // cursor, which would otherwise stand in the link beside the new ones.
    for (const QString& name : auditLogQueryParams())
    {
      const auto it = parameters.constFind(name);
      if (it == parameters.constEnd())
        continue;
      // The value goes back exactly as received. The parameters were never percent-decoded, so
      // encoding it here would encode it twice.
      link += (first ? QLatin1Char('?') : QLatin1Char('&')) + name + QLatin1Char('=') + it->toString();
      first = false;
    }
    // The zeros are only a fallback: getElementList asks for a link when both values are set.
    link += (first ? QLatin1Char('?') : QLatin1Char('&')) + QStringLiteral("per_page=") +
            QString::number(next.perPage.value_or(0)) + QStringLiteral("&cursor=") +
            QString::number(next.cursor.value_or(0));
    return link;
  }

  void AuditLogModel::getElementList(const Request& request, const std::type_index& elementType,
                                     const VariantMap& parameters)
  {
    if (refuseElementType(request, elementType))
      return;
    Tandel::AuditLog::Query query;
    Tandel::AuditLog::Pagination pagination;
    if (!parseOrRefuse(request, parameters, query, pagination))
      return;
    // The continuation runs after this call has returned, so it takes copies of the id and the
    // parameters instead of the references. It also uses `this`, and `hold` keeps the model's
    // guard for as long as the continuation exists.
    const int requestId = request.requestId;
    (void)m_d->auditLog.select(query, pagination)
      .via(m_d->callory.mainThreadExecutor())
      .thenTry(
        [this, requestId, parameters, hold = GcLockGuard(this)](Async::Try<Tandel::AuditLog::Response>&& selected) {
          // thenTry also runs after a failed select, which is how a read error becomes an answer.
          // The exception is rethrown below only to sort it by type and get its text.
          if (selected.hasException())
          {
            try
            {
              std::move(selected).exception().throw_exception();
            }
            catch (const std::exception& e)
            {
              m_d->callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromUtf8(e.what()));
            }
            catch (...)
            {
              // Not an error of ours: nothing to answer with.
              Torvik::Trace::trace(auditLogModule, Torvik::Trace::ERROR,
                                   "AuditLogModel::getElementList # unknown error reading the audit log");
            }
            return;
          }
          const Tandel::AuditLog::Response& response = selected.value();
          QJsonArray data;
          for (const Tandel::AuditLogEvent& event : response.events)
            data.append(event.toJson());
          QJsonObject page{{QStringLiteral("data"), data}};
          // The last page has no next cursor and is sent with "data" alone; a missing "link" tells
          // the client to stop.
          if (response.next.cursor && response.next.perPage)
            page.insert(QStringLiteral("link"),
                        QStringLiteral("<%1>; rel=\"next\"").arg(nextPageLink(parameters, response.next)));
          m_d->callory.sendJson(requestId, page);
        });
  }

  // Puts the request on the waiting list and starts an export only if no equal query is waiting
  // already. The answer comes later, from the completion step, which serves all requests waiting
  // for the query at that time.
  void AuditLogModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                           const VariantMap& parameters)
  {
    if (refuseElementType(request, elementType))
      return;
    Tandel::AuditLog::Query query;
    // Parsed only so that bad paging values are refused. The export starts from a default
    // Pagination, so per_page=50 still yields every matching event.
    Tandel::AuditLog::Pagination pagination;
    if (!parseOrRefuse(request, parameters, query, pagination))
      return;
    const int requestId = request.requestId;
    // A client that left before the request got here would never be
    // unsubscribed, and its share of the export file never released.
    if (m_d->callory.hasSubscriptionEnded(requestId))
      return;
    // unsubscribe acts only on ids in this set, so the id has to be here before it enters the
    // class-wide waiting list.
    m_d->subscribers.insert(requestId);
    // Must be read before the emplace below; afterwards it would always be true and no export
    // would ever start. If request 7 starts an export, request 9 with equal filters finds it
    // waiting and only joins.
    const bool running = auditLogIsWaiting(query);
    auditLogWaiting().emplace(query, requestId);
    if (running)
      return;
    // Taken as a reference of its own because Callory outlives the model. The completion step
    // needs nothing else from the model, as onExportDone is static.
    Callory& callory = m_d->callory;
    (void)exportCSV(query, Tandel::AuditLog::Pagination{}, nullptr)
      .via(callory.mainThreadExecutor())
      .thenTry([&callory, query, hold = GcLockGuard(this)](Async::Try<ExportFile>&& exported) {
        if (!exported.hasException())
        {
          // This local share keeps the file in existence until all answers are sent, even if a
          // requester unsubscribes in between.
          const ExportFile file = std::move(exported).value();
          // Asking for the name links Qt's unnamed temporary file into the
          // temporary folder; without a name there is nothing to send.
          const QString path = file->fileName();
          if (path.isEmpty() || !QFileInfo::exists(path))
          {
            const QString message = QStringLiteral("Can't name the export file: %1").arg(file->errorString());
            for (int id : onExportDone(query, nullptr))
              callory.sendErrorStatus(id, ERR_CODE_INTERNAL_SERVER_ERROR, message);
            return;
          }
          // onExportDone has already moved the requests from waiting to received and returns plain
          // ids. An unsubscribe during the sends therefore finds its entry and can't disturb this
          // loop.
          for (int id : onExportDone(query, file))
          {
            // A successful export sends two messages to each request, in this order: the file's
            // path as "msg", then a status without text.
            callory.sendJson(id, QJsonObject{{QStringLiteral("msg"), path}});
            callory.sendErrorStatus(id, ERR_CODE_NOT_FOUND, QString());
          }
          return;
        }
        QString message;
        try
        {
          std::move(exported).exception().throw_exception();
        }
        catch (const std::exception& e)
        {
          message = QString::fromUtf8(e.what());
        }
        catch (...)
        {
          // Not an error of ours; the waiting requests still must not wait
          // for ever.
          message = QStringLiteral("Unknown error");
        }
        // A cancelled export ends here as well. If nobody is waiting, the loop below has no ids
        // and nothing is answered.
        Torvik::Trace::trace(auditLogModule, Torvik::Trace::WARNING, "AuditLogModel::subscribeElementList # %s",
                             qPrintable(message));
        for (int id : onExportDone(query, nullptr))
          callory.sendErrorStatus(id, ERR_CODE_INTERNAL_SERVER_ERROR, message);
      });
  }

  // Handles one page and calls itself for the next, so the future of the first call completes with
  // the last page. At 1000 events a page, 2500 matching events take three rounds. The first call
  // comes from the main thread and later ones from the I/O executor, so code placed directly in
  // this body must not touch the waiting list.
  Async::Future<AuditLogModel::ExportFile> AuditLogModel::exportCSV(const Tandel::AuditLog::Query& query,
                                                                    const Tandel::AuditLog::Pagination& pagination,
                                                                    ExportFile file)
  {
    Tandel::AuditLog::Pagination page = pagination;
    // Set in every round, so the page size never depends on what the caller or the previous
    // response holds; only the cursor carries over.
    page.perPage = ExportPageSize;
    // Each page changes threads twice: to the main thread, where the waiting list may be read,
    // then to the I/O executor, so that disk writes don't block the main thread.
    return m_d->auditLog.select(query, page)
      .via(m_d->callory.mainThreadExecutor())
      .thenValue([query](Tandel::AuditLog::Response&& response) {
        // The page check: nobody waits any more, so the export stops here.
        if (!auditLogIsWaiting(query))
          throw std::runtime_error("Import was cancelled");
        return std::move(response);
      })
      .via(Torvik::BGThreadExecutor::instanceIo())
      .thenValue([this, query, file = std::move(file)](Tandel::AuditLog::Response&& response) mutable {
        // Made only after the first page has been read, so a failing first select leaves no file
        // behind. An export without events still gets its file, with just the header line.
        if (!file)
          file = createExportFile();
        if (!response.events.isEmpty())
          writeData(*file, response.events);
        // The next cursor alone decides whether to go on, not the number of events. The file's
        // ownership moves along with the call; if a later round throws, the last share goes and
        // the file is deleted.
        if (response.next.cursor)
          return exportCSV(query, response.next, std::move(file));
        // The file is read through its path while this object stays open. Without the flush its
        // last lines could still sit in the buffer, and a late write error would pass unnoticed.
        if (!file->flush())
          throw std::runtime_error(
            QStringLiteral("Can't write to file %1: %2").arg(file->fileName(), file->errorString()).toStdString());
        return Async::makeFuture(std::move(file));
      });
  }

  // Main thread only. If requests 7 and 9 wait for `query`, both get an entry with the same file
  // and the result is {7, 9}; if nobody waits, the result is empty.
  std::vector<int> AuditLogModel::onExportDone(const Tandel::AuditLog::Query& query, const ExportFile& file)
  {
    std::vector<int> ids;
    auto [first, last] = auditLogWaiting().equal_range(query);
    for (auto it = first; it != last; ++it)
    {
      ids.push_back(it->second);
      // A failed export is entered too, with a null file, so a request counts as received after
      // either outcome and unsubscribe treats both alike.
      auditLogReceived()[it->second] = file;
    }
    // Erased only after the loop, which still uses these iterators. From here on an equal request
    // counts as new and starts an export of its own.
    auditLogWaiting().erase(first, last);
    return ids;
  }

  void AuditLogModel::unsubscribe(int requestId)
  {
    // The lists below are shared by all models, so an id that isn't this model's must stop here.
    // It also makes a second call for the same id harmless.
    if (m_d->subscribers.erase(requestId) == 0)
      return;
    auto& waiting = auditLogWaiting();
    // The map is ordered by query, so an id can only be found by walking it.
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
    {
      if (it->second == requestId)
      {
        // The erase invalidates `it`, hence the immediate return; a waiting request has no
        // received entry to remove. If it was the last one for its query, the export's next page
        // check stops the work.
        waiting.erase(it);
        return;
      }
    }
    // The last holder's release removes the file.
    auditLogReceived().erase(requestId);
  }

  // A QObject can be pushed to another thread only from the thread it lives in, so the move is
  // done here by the creating thread and can't wait until the export is finished.
  AuditLogModel::ExportFile AuditLogModel::createExportFile()
  {
    // A unique name in the temporary folder; QTemporaryFile creates it with
    // O_EXCL and mode 0600, so nobody else can read the log's rows or put a
    // file of their own in its place.
    auto file = std::make_shared<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/audit-log-XXXXXX.csv"));
    if (!file->open())
      throw std::runtime_error(
        QStringLiteral("Can't open file %1 for writing").arg(file->fileName()).toUtf8().toStdString());
    // Made on the I/O executor, released on the main thread: it belongs to
    // the main thread, like the objects that may hold it last.
    if (QCoreApplication* app = QCoreApplication::instance())
      file->moveToThread(app->thread());
    // If this throws, the local shared_ptr is the only owner and takes the file away with it.
    auditLogWriteChecked(*file, QByteArray(CsvHeader) + "\r\n");
    return file;
  }

  // For example, the text a "b", c becomes "a ""b"", c", while plain text comes back untouched.
  QString AuditLogModel::csvEscapeString(const QString& text)
  {
    static const QString special = QStringLiteral(",\"\r\n");
    bool quote = false;
    for (const QChar c : text)
    {
      if (special.contains(c))
      {
        quote = true;
        break;
      }
    }
    if (!quote)
      return text;
    QString doubled = text;
    // Inner quotes are doubled before the outer pair is added; the other way round the outer pair
    // would be doubled too.
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
  }

  QByteArray AuditLogModel::csvLine(const Tandel::AuditLogEvent& event)
  {
    // The time is converted to UTC, so rows don't depend on the server's time zone. An event
    // without a target id shows N/A, which keeps the column count the same in every row.
    const QString line = QString::number(event.id) + QLatin1Char(',') + QString::number(event.authorId) +
                         QLatin1Char(',') + csvEscapeString(QString::fromLatin1(event.ipAddress)) + QLatin1Char(',') +
                         event.created.toUTC().toString(Qt::ISODateWithMs) + QLatin1Char(',') +
                         Tandel::AuditEntryTarget::toString(event.target.type) + QLatin1Char(',') +
                         (event.target.id ? csvEscapeString(*event.target.id) : QStringLiteral("N/A")) +
                         QLatin1Char(',') + csvEscapeString(event.action) + QLatin1Char(',') +
                         csvEscapeString(event.details) + QStringLiteral("\r\n");
    return line.toUtf8();
  }

  void AuditLogModel::writeData(QTemporaryFile& file, const QList<Tandel::AuditLogEvent>& events)
  {
    // The whole page is gathered first, so one checked write covers all its lines.
    QByteArray bytes;
    for (const Tandel::AuditLogEvent& event : events)
      bytes += csvLine(event);
    auditLogWriteChecked(file, bytes);
  }

  // Single events can't be read. This and the operations below still answer with an error, so the
  // client isn't left without a reply.
  bool AuditLogModel::getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                                 const VariantMap&)
  {
    m_d->callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("AuditLogModel doesn't support getElement method. WidgetType: %1, WidgetId: %2")
        .arg(auditLogTypeName(elementType), elementId));
    return false;
  }

  // Adds no subscriber, so a later unsubscribe for this request finds nothing to undo.
  void AuditLogModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                       const QString& elementId, const VariantMap&)
  {
    m_d->callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("AuditLogModel doesn't support subscribeElement method. WidgetType: %1, WidgetId: %2")
        .arg(auditLogTypeName(elementType), elementId));
  }

  void AuditLogModel::getAsset(const Request& request, const std::type_index& elementType, const QString& elementId)
  {
    m_d->callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("AuditLogModel doesn't support getAsset method. WidgetType: %1, WidgetId: %2")
        .arg(auditLogTypeName(elementType), elementId));
  }

  // Creating, changing and deleting are refused for every element type, as this model only reads
  // the log.
  void AuditLogModel::createElement(const Request& request, const std::type_index&, const VariantMap&)
  {
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 QStringLiteral("AuditLogModel doesn't support createElement method"));
  }

  void AuditLogModel::setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                                 const VariantMap&)
  {
    m_d->callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("AuditLogModel doesn't support setElement method. WidgetType: %1, WidgetId: %2")
        .arg(auditLogTypeName(elementType), elementId));
  }

  void AuditLogModel::deleteElement(const Request& request, const std::type_index& elementType,
                                    const QString& elementId, const VariantMap&)
  {
    m_d->callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("AuditLogModel doesn't support deleteElement method. WidgetType: %1, WidgetId: %2")
        .arg(auditLogTypeName(elementType), elementId));
  }
} // namespace Callory
