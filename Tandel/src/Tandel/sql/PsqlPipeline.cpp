// Tandel/sql/PsqlPipeline.cpp - writes sent to PostgreSQL ahead of their answers.
#include <Tandel/sql/PsqlPipeline.hpp>

#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtCore/QStringList>
#include <QtCore/QTime>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <dlfcn.h>

namespace Tandel
{
  namespace
  {
    // The client library's codes that this file reads (its enumerations'
    // values, which the library keeps stable).
    constexpr int ResultCommandOk = 1;
    constexpr int ResultTuplesOk = 2;
    constexpr int ResultPipelineSync = 10;
    constexpr int ResultPipelineAborted = 11;
    constexpr int ConnectionBad = 1;
    constexpr int TransactionIdle = 0;
    constexpr int TransactionActive = 1;
    constexpr int PipelineOff = 0;
    constexpr int DiagnosticSqlState = 'C';

    /// Writes waiting for their answer beyond which the answers that arrived
    /// are read before the next is sent, and beyond which all are awaited.
    constexpr size_t s_collectAbove = 256;
    constexpr size_t s_settleAbove = 1024;
    /// Writes of one bundle (one transaction) at most.
    constexpr size_t s_bundleLimit = 128;

    /// The functions of the client library that the driver loaded. Handles
    /// are passed as opaque pointers; the library is found among the loaded
    /// ones and never loaded a second time, so that the installation the
    /// settings name is the one in use. Without pipeline mode (a library
    /// older than version 14) nothing is resolved and writes go the ordinary
    /// way.
    struct ClientLibrary
    {
      std::atomic<bool> loaded{false};
      int (*enterPipelineMode)(void*) = nullptr;
      int (*exitPipelineMode)(void*) = nullptr;
      int (*pipelineSync)(void*) = nullptr;
      int (*pipelineStatus)(const void*) = nullptr;
      int (*sendPrepare)(void*, const char*, const char*, int, const unsigned int*) = nullptr;
      int (*sendQueryPrepared)(void*, const char*, int, const char* const*, const int*, const int*, int) = nullptr;
      void* (*getResult)(void*) = nullptr;
      int (*resultStatus)(const void*) = nullptr;
      char* (*resultErrorMessage)(const void*) = nullptr;
      char* (*resultErrorField)(const void*, int) = nullptr;
      void (*clear)(void*) = nullptr;
      int (*consumeInput)(void*) = nullptr;
      int (*isBusy)(void*) = nullptr;
      int (*socket)(const void*) = nullptr;
      int (*status)(const void*) = nullptr;
      int (*transactionStatus)(const void*) = nullptr;
      char* (*errorMessage)(const void*) = nullptr;
    };

    ClientLibrary s_library;
    std::mutex s_libraryMutex;

    /// The library's functions once the driver has loaded it (a connection
    /// is made before its handle opens, so an early look finds nothing and
    /// the next one looks again).
    const ClientLibrary& clientLibrary()
    {
      if (s_library.loaded.load(std::memory_order_acquire))
        return s_library;
      std::lock_guard<std::mutex> guard(s_libraryMutex);
      if (s_library.loaded.load(std::memory_order_relaxed))
        return s_library;
      void* handle = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
      if (!handle)
        return s_library;
      bool all = true;
      const auto resolve = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        all = all && function != nullptr;
      };
      resolve(s_library.enterPipelineMode, "PQenterPipelineMode");
      resolve(s_library.exitPipelineMode, "PQexitPipelineMode");
      resolve(s_library.pipelineSync, "PQpipelineSync");
      resolve(s_library.pipelineStatus, "PQpipelineStatus");
      resolve(s_library.sendPrepare, "PQsendPrepare");
      resolve(s_library.sendQueryPrepared, "PQsendQueryPrepared");
      resolve(s_library.getResult, "PQgetResult");
      resolve(s_library.resultStatus, "PQresultStatus");
      resolve(s_library.resultErrorMessage, "PQresultErrorMessage");
      resolve(s_library.resultErrorField, "PQresultErrorField");
      resolve(s_library.clear, "PQclear");
      resolve(s_library.consumeInput, "PQconsumeInput");
      resolve(s_library.isBusy, "PQisBusy");
      resolve(s_library.socket, "PQsocket");
      resolve(s_library.status, "PQstatus");
      resolve(s_library.transactionStatus, "PQtransactionStatus");
      resolve(s_library.errorMessage, "PQerrorMessage");
      // Without pipeline mode (a library older than version 14) this never
      // becomes true, and writes go the ordinary way.
      s_library.loaded.store(all, std::memory_order_release);
      return s_library;
    }

    /// The session of an open handle of the PostgreSQL driver, or null.
    void* sessionOf(QSqlDatabase& db)
    {
      const QSqlDriver* driver = db.driver();
      if (!driver || !db.isOpen())
        return nullptr;
      const QVariant handle = driver->handle();
      if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
      return *static_cast<void* const*>(handle.constData());
    }

    /// A statement as the session knows it: its text with numbered
    /// parameters, and where each parameter's value comes from.
    struct Prepared
    {
      QByteArray name;
      QByteArray text;
      /// Per parameter: the index among the values bound by position, or -1
      /// for a value bound by name.
      std::vector<int> positions;
      /// Per parameter bound by name: its name (with the colon).
      QStringList names;
      enum State
      {
        Unsent,
        Sent,
        Ready,
      } state = Unsent;
    };

    bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

    bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

    /// The text with "?" and ":name" placeholders numbered as "$1", "$2", ...
    /// (a name used twice is one parameter). Quoted texts and identifiers
    /// and "::" casts are left as they are.
    Prepared numberPlaceholders(const QByteArray& sql)
    {
      Prepared out;
      int positional = 0;
      const int size = int(sql.size());
      for (int i = 0; i < size;)
      {
        const char c = sql.at(i);
        if (c == '\'' || c == '"')
        {
          // Through the closing quote; a doubled quote stays inside.
          int end = i + 1;
          while (end < size)
          {
            if (sql.at(end) == c)
            {
              if (end + 1 < size && sql.at(end + 1) == c)
              {
                end += 2;
                continue;
              }
              break;
            }
            ++end;
          }
          end = std::min(end + 1, size);
          out.text += sql.mid(i, end - i);
          i = end;
          continue;
        }
        if (c == ':' && i + 1 < size && sql.at(i + 1) == ':')
        {
          out.text += "::";
          i += 2;
          continue;
        }
        if (c == ':' && i + 1 < size && isNameStart(sql.at(i + 1)))
        {
          int end = i + 1;
          while (end < size && isNameChar(sql.at(end)))
            ++end;
          const QString name = QString::fromLatin1(sql.mid(i, end - i));
          int number = -1;
          for (size_t p = 0; p < out.positions.size(); ++p)
          {
            if (out.positions[p] < 0 && out.names.at(int(p)) == name)
              number = int(p);
          }
          if (number < 0)
          {
            out.positions.push_back(-1);
            out.names << name;
            number = int(out.positions.size()) - 1;
          }
          out.text += '$' + QByteArray::number(number + 1);
          i = end;
          continue;
        }
        if (c == '?')
        {
          out.positions.push_back(positional++);
          out.names << QString();
          out.text += '$' + QByteArray::number(int(out.positions.size()));
          ++i;
          continue;
        }
        out.text += c;
        ++i;
      }
      return out;
    }

    /// The text form of a bound value as the server reads a parameter of
    /// unknown type, the same value the driver would write as a literal;
    /// nothing for a type without one here (the write then goes the
    /// ordinary way). `null` is set for SQL NULL.
    std::optional<QByteArray> parameterText(const QVariant& value, bool& null)
    {
      null = false;
      if (!value.isValid() || value.isNull())
      {
        null = true;
        return QByteArray();
      }
      switch (value.userType())
      {
      case QMetaType::QString:
        return value.toString().toUtf8();
      case QMetaType::Bool:
        return value.toBool() ? QByteArray("true") : QByteArray("false");
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      case QMetaType::Short:
      case QMetaType::UShort:
        return value.toString().toLatin1();
      case QMetaType::Double:
      case QMetaType::Float:
      {
        const double number = value.toDouble();
        if (std::isnan(number))
          return QByteArray("NaN");
        if (std::isinf(number))
          return number < 0 ? QByteArray("-Infinity") : QByteArray("Infinity");
        return value.toString().toLatin1();
      }
      case QMetaType::QDateTime:
      {
        const QDateTime time = value.toDateTime();
        if (!time.isValid())
        {
          null = true;
          return QByteArray();
        }
        // In UTC, marked as such: a column with a time zone reads the same
        // instant, one without reads the UTC time (the session's zone).
        return QLocale::c().toString(time.toUTC(), QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")).toLatin1() + 'Z';
      }
      case QMetaType::QDate:
      {
        const QDate date = value.toDate();
        if (!date.isValid())
        {
          null = true;
          return QByteArray();
        }
        return date.toString(Qt::ISODate).toLatin1();
      }
      case QMetaType::QTime:
      {
        const QTime time = value.toTime();
        if (!time.isValid())
        {
          null = true;
          return QByteArray();
        }
        return time.toString(QStringLiteral("hh:mm:ss.zzz")).toLatin1();
      }
      default:
        return std::nullopt;
      }
    }

    /// One write: its answer is the outcome of the transaction that the
    /// sync message at its end closes.
    struct Segment
    {
      /// The writes of the bundle, in order, with their names for the error.
      std::vector<std::pair<const char*, PsqlPipeline::Done>> writes;
      bool failed = false;
      bool finished = false;
    };

    /// One message whose answer is due, in the order they were sent.
    struct Item
    {
      enum Kind
      {
        Prepare,
        Query,
        Sync,
      } kind = Query;
      std::shared_ptr<Segment> segment;
      /// The write's name, for the log.
      const char* what = "";
      /// The statement's key in the cache (a prepare) or its text (for the log).
      QByteArray sql;
      QVariantList values;
    };
  } // namespace

  class PsqlPipeline::D
  {
  public:
    const ClientLibrary& library = s_library;
    void* session = nullptr;
    /// Set after the session answered out of order: writes go the ordinary
    /// way from then on.
    bool disabled = false;
    QHash<QByteArray, Prepared> prepared;
    uint64_t preparedCount = 0;
    std::deque<Item> items;
    /// The front item's result was read, its end (a null result) not yet.
    bool awaitingEnd = false;
    /// Writes sent whose answer is due.
    size_t writes = 0;
    /// The bundle that takes the next write; its sync message is not sent yet.
    std::shared_ptr<Segment> open;
    std::vector<std::pair<Done, std::exception_ptr>> finished;

    void finishSegment(const std::shared_ptr<Segment>& segment)
    {
      if (segment->finished)
        return;
      segment->finished = true;
      writes -= segment->writes.size();
      for (auto& [what, done] : segment->writes)
      {
        if (!segment->failed)
          finished.emplace_back(std::move(done), nullptr);
        else
          finished.emplace_back(
            std::move(done), std::make_exception_ptr(std::runtime_error(std::string(what) + ": SQL statement failed")));
      }
    }

    /// Sends the open bundle's sync message: the server runs its writes as
    /// one transaction and answers them.
    void endBundle()
    {
      if (!open)
        return;
      const std::shared_ptr<Segment> segment = std::move(open);
      open.reset();
      const bool sent = library.pipelineSync(session) != 0;
      items.push_back({Item::Sync, segment, "", {}, {}});
      if (!sent)
        abandon(QStringLiteral("sending failed: %1").arg(QString::fromUtf8(library.errorMessage(session))));
    }

    /// The session broke or answered out of order: every write still
    /// waiting fails (its outcome is unknown, so none is reported stored),
    /// and the failure is counted, so that the thread checks the session.
    void abandon(const QString& reason)
    {
      countFailedStatement();
      for (Item& item : items)
      {
        item.segment->failed = true;
        finishSegment(item.segment);
      }
      items.clear();
      open.reset();
      awaitingEnd = false;
      // The statements the session holds are unknown now; fresh names are
      // prepared from here on.
      prepared.clear();
      // A session that broke is reported by the connection's check of it;
      // one that still stands answered out of order, which is logged here.
      if (session && library.status(session) != ConnectionBad)
      {
        Torvik::Trace::error("PsqlPipeline::abandon # The database answered writes out of order (%s); writes run one "
                             "by one from now on",
                             reason.simplified().toUtf8().constData());
        disabled = true;
      }
      leavePipelineMode();
    }

    void leavePipelineMode()
    {
      if (!session || !library.loaded || library.pipelineStatus(session) == PipelineOff)
        return;
      for (int attempt = 0; attempt < 4; ++attempt)
      {
        if (library.exitPipelineMode(session))
          return;
        // Results left unread: take them off.
        void* result = library.getResult(session);
        if (result)
          library.clear(result);
      }
      Torvik::Trace::error("PsqlPipeline::leavePipelineMode # Cannot leave pipeline mode: %s",
                           library.errorMessage(session));
      disabled = true;
    }

    /// Reads one answer; false when none could be read without blocking,
    /// when none is due, or when the session failed.
    bool step(bool block)
    {
      if (items.empty())
        return false;
      if (!block && library.isBusy(session))
        return false;
      void* result = library.getResult(session);
      Item& front = items.front();
      if (!result)
      {
        if (awaitingEnd)
        {
          awaitingEnd = false;
          items.pop_front();
          return true;
        }
        abandon(
          QStringLiteral("no answer where one was due: %1").arg(QString::fromUtf8(library.errorMessage(session))));
        return false;
      }
      const int status = library.resultStatus(result);
      if (front.kind == Item::Sync)
      {
        library.clear(result);
        if (status != ResultPipelineSync)
        {
          abandon(QStringLiteral("an answer of status %1 where the end of a write was due").arg(status));
          return false;
        }
        const std::shared_ptr<Segment> segment = front.segment;
        items.pop_front();
        finishSegment(segment);
        return true;
      }
      if (awaitingEnd)
      {
        library.clear(result);
        abandon(QStringLiteral("a second answer of status %1 to one statement").arg(status));
        return false;
      }
      if (status == ResultPipelineSync)
      {
        library.clear(result);
        abandon(QStringLiteral("the end of a write where a statement's answer was due"));
        return false;
      }
      const bool ok = status == ResultCommandOk || status == ResultTuplesOk;
      if (front.kind == Item::Prepare)
      {
        auto it = prepared.find(front.sql);
        if (it != prepared.end())
        {
          if (ok)
            it->state = Prepared::Ready;
          else
            prepared.erase(it);
        }
      }
      if (!ok)
      {
        // A statement skipped after an earlier one of its write failed is
        // no failure of its own.
        if (status != ResultPipelineAborted)
        {
          const char* code = library.resultErrorField(result, DiagnosticSqlState);
          logSqlFailure(front.sql, QString::fromUtf8(library.resultErrorMessage(result)).trimmed(),
                        QByteArray(code ? code : ""), front.values, __FILE__, __LINE__, front.what);
        }
        front.segment->failed = true;
      }
      library.clear(result);
      awaitingEnd = true;
      return true;
    }

    void runFinished()
    {
      while (!finished.empty())
      {
        std::vector<std::pair<Done, std::exception_ptr>> batch;
        batch.swap(finished);
        for (auto& [done, failure] : batch)
        {
          try
          {
            if (done)
              done(failure);
          }
          catch (const std::exception& e)
          {
            Torvik::Trace::error("PsqlPipeline::runFinished # Exception [%s]", e.what());
          }
          catch (...)
          {
            Torvik::Trace::error("PsqlPipeline::runFinished # Exception");
          }
        }
      }
    }
  };

  PsqlPipeline::PsqlPipeline() : m_d(std::make_unique<D>()) {}

  PsqlPipeline::~PsqlPipeline() = default;

  bool PsqlPipeline::hasPending() const { return !m_d->items.empty(); }

  int PsqlPipeline::socket() const
  {
    if (!m_d->session || !m_d->library.loaded)
      return -1;
    return m_d->library.socket(m_d->session);
  }

  bool PsqlPipeline::send(QSqlDatabase& db, const SqlStatements& statements, const char* what, Done done)
  {
    const ClientLibrary& library = clientLibrary();
    if (m_d->disabled || !library.loaded || statements.empty())
      return false;
    void* session = sessionOf(db);
    if (!session)
      return false;
    if (session != m_d->session)
    {
      // Another session (the handle was opened again): it holds none of
      // the statements prepared on the last one.
      if (!m_d->items.empty())
        settle();
      m_d->session = session;
      m_d->prepared.clear();
    }
    if (library.status(session) == ConnectionBad)
      return false;

    // Every value is turned into its text before anything is sent, so that
    // a write that cannot go this way goes the ordinary way whole.
    struct Ready
    {
      QByteArray key;
      std::vector<QByteArray> texts;
      std::vector<bool> nulls;
      QVariantList values;
    };
    std::vector<Ready> ready;
    ready.reserve(statements.size());
    for (const SqlStatement& statement : statements)
    {
      auto it = m_d->prepared.find(statement.sql);
      if (it == m_d->prepared.end())
      {
        Prepared numbered = numberPlaceholders(statement.sql);
        numbered.name = "zorv_write_" + QByteArray::number(qulonglong(++m_d->preparedCount));
        it = m_d->prepared.insert(statement.sql, std::move(numbered));
      }
      const Prepared& numbered = *it;
      QVariantList byPosition;
      for (const auto& [name, value] : statement.binds)
      {
        if (name.isEmpty())
          byPosition << value;
      }
      Ready one;
      one.key = statement.sql;
      for (size_t p = 0; p < numbered.positions.size(); ++p)
      {
        QVariant value;
        const int position = numbered.positions[p];
        if (position >= 0)
        {
          if (position >= byPosition.size())
            return false;
          value = byPosition.at(position);
        }
        else
        {
          const QString& name = numbered.names.at(int(p));
          bool found = false;
          for (const auto& [bound, boundValue] : statement.binds)
          {
            if (bound == name)
            {
              value = boundValue;
              found = true;
            }
          }
          if (!found)
            return false;
        }
        bool null = false;
        const std::optional<QByteArray> text = parameterText(value, null);
        if (!text)
          return false;
        one.texts.push_back(*text);
        one.nulls.push_back(null);
        one.values << value;
      }
      ready.push_back(std::move(one));
    }

    if (library.pipelineStatus(session) == PipelineOff)
    {
      // An ordinary query whose results were not all read (the driver reads
      // a forward-only query's rows one by one, and leaves the rest when the
      // query is done with): nobody reads them any more, and the driver
      // itself drops them before its next statement. Dropped here, so that
      // the session is free.
      if (library.transactionStatus(session) == TransactionActive)
      {
        while (void* result = library.getResult(session))
          library.clear(result);
      }
      // Inside a transaction that someone opened, the write belongs to it:
      // it goes the ordinary way.
      if (library.transactionStatus(session) != TransactionIdle || !library.enterPipelineMode(session))
        return false;
    }
    if (!m_d->open)
      m_d->open = std::make_shared<Segment>();
    const std::shared_ptr<Segment> segment = m_d->open;
    segment->writes.emplace_back(what, std::move(done));
    ++m_d->writes;
    bool sent = true;
    for (Ready& one : ready)
    {
      Prepared& numbered = m_d->prepared[one.key];
      if (numbered.state == Prepared::Unsent)
      {
        sent = library.sendPrepare(session, numbered.name.constData(), numbered.text.constData(),
                                   int(numbered.positions.size()), nullptr) != 0;
        if (!sent)
          break;
        numbered.state = Prepared::Sent;
        m_d->items.push_back({Item::Prepare, segment, what, one.key, {}});
      }
      std::vector<const char*> values;
      values.reserve(one.texts.size());
      for (size_t p = 0; p < one.texts.size(); ++p)
        values.push_back(one.nulls[p] ? nullptr : one.texts[p].constData());
      sent = library.sendQueryPrepared(session, numbered.name.constData(), int(values.size()), values.data(), nullptr,
                                       nullptr, 0) != 0;
      if (!sent)
        break;
      m_d->items.push_back({Item::Query, segment, what, one.key, one.values});
    }
    if (!sent)
    {
      m_d->endBundle();
      m_d->abandon(QStringLiteral("sending failed: %1").arg(QString::fromUtf8(library.errorMessage(session))));
    }
    else if (segment->writes.size() >= s_bundleLimit)
      m_d->endBundle();
    if (m_d->writes > s_settleAbove)
      settle();
    else if (m_d->writes > s_collectAbove)
      collect();
    m_d->runFinished();
    return true;
  }

  void PsqlPipeline::endBundle() { m_d->endBundle(); }

  void PsqlPipeline::collect()
  {
    m_d->endBundle();
    if (!m_d->items.empty())
    {
      if (!m_d->library.consumeInput(m_d->session))
        m_d->abandon(
          QStringLiteral("reading failed: %1").arg(QString::fromUtf8(m_d->library.errorMessage(m_d->session))));
      while (m_d->step(false))
      {
      }
    }
    m_d->runFinished();
  }

  void PsqlPipeline::settle()
  {
    m_d->endBundle();
    while (m_d->step(true))
    {
    }
    m_d->leavePipelineMode();
    m_d->runFinished();
  }
} // namespace Tandel
