// Tandel/sql/SqlUtils.cpp - the two helpers through which the engine runs SQL.
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <chrono>
#include <mutex>

namespace Tandel
{
  namespace
  {
    thread_local uint64_t t_failedStatements = 0;

    /// Failures of one kind logged at most this often.
    constexpr std::chrono::seconds s_logWindow{60};

    struct FailureKind
    {
      std::chrono::steady_clock::time_point logged;
      uint64_t unlogged = 0;
    };

    std::mutex s_kindsMutex;
    QHash<QByteArray, FailureKind>& failureKinds()
    {
      static QHash<QByteArray, FailureKind> kinds;
      return kinds;
    }

    /// True when this failure is to be logged; `unlogged` gets the number of
    /// failures of its kind not logged since the last line.
    bool shouldLog(const QByteArray& kind, uint64_t& unlogged)
    {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> guard(s_kindsMutex);
      auto& kinds = failureKinds();
      auto it = kinds.find(kind);
      if (it == kinds.end())
      {
        // The table holds source locations times error codes: small, but
        // bounded all the same.
        if (kinds.size() > 1000)
          kinds.clear();
        kinds.insert(kind, FailureKind{now, 0});
        unlogged = 0;
        return true;
      }
      if (now - it->logged < s_logWindow)
      {
        ++it->unlogged;
        return false;
      }
      unlogged = it->unlogged;
      it->unlogged = 0;
      it->logged = now;
      return true;
    }

    /// Bound values shorter than this are left in the text: they are numbers
    /// and flags, and replacing them would garble the message (a "1" in
    /// "LINE 1"). Secrets (hashes, tokens, addresses) are longer.
    constexpr int s_shortestRedacted = 4;

    /// The error text with every bound value replaced. A database may echo
    /// the parameters of a statement in its message (PostgreSQL repeats the
    /// EXECUTE line with the values when the statement could not be
    /// prepared, and a key's value in the detail of a constraint error), so
    /// a hash or a token bound to a failing statement would reach the log.
    QString redactedErrorText(const QString& error, const QVariantList& values)
    {
      QString text = error;
      for (const QVariant& value : values)
      {
        const QString bound = value.toString();
        if (bound.size() < s_shortestRedacted)
          continue;
        text.replace(bound, QStringLiteral("<bound value>"));
        // The form of a string literal, with its quotes doubled.
        QString literal = bound;
        literal.replace(QLatin1Char('\''), QStringLiteral("''"));
        text.replace(literal, QStringLiteral("<bound value>"));
      }
      return text;
    }

    void logFailure(const QByteArray& kind, const QByteArray& statement, const QString& error,
                    const QVariantList& values, const char* file, int line, const char* function)
    {
      ++t_failedStatements;
      uint64_t unlogged = 0;
      if (!shouldLog(kind, unlogged))
        return;
      // The statement text holds placeholders only, and the values the
      // database echoes in its message are taken out, so no password, hash or
      // token reaches the log.
      const QByteArray errorText = redactedErrorText(error, values).toUtf8();
      if (unlogged > 0)
        Torvik::Trace::error("%s:%d [%s] # Failed to execute SQL query '%s': %s (%llu more failures like it in the "
                             "last minute)",
                             file, line, function, statement.constData(), errorText.constData(),
                             static_cast<unsigned long long>(unlogged));
      else
        Torvik::Trace::error("%s:%d [%s] # Failed to execute SQL query '%s': %s", file, line, function,
                             statement.constData(), errorText.constData());
    }
  } // namespace

  bool execSql(QSqlQuery& query, const char* file, int line, const char* function)
  {
    query.exec();
    return printSqlErrors(query, file, line, function);
  }

  bool printSqlErrors(QSqlQuery& query, const char* file, int line, const char* function)
  {
    const QSqlError error = query.lastError();
    if (error.type() == QSqlError::NoError)
      return true;
    const QByteArray kind = QByteArray(file) + ':' + QByteArray::number(line) + ':' + function + ':' +
                            QByteArray::number(int(error.type())) + ':' + error.nativeErrorCode().toUtf8();
    logFailure(kind, query.lastQuery().toUtf8(), error.text(), query.boundValues().values(), file, line, function);
    return false;
  }

  void logSqlFailure(const QByteArray& statement, const QString& error, const QByteArray& code,
                     const QList<QVariant>& values, const char* file, int line, const char* function)
  {
    const QByteArray kind = QByteArray(file) + ':' + QByteArray::number(line) + ':' + function + ':' + code;
    logFailure(kind, statement, error, values, file, line, function);
  }

  uint64_t failedStatementCount() { return t_failedStatements; }

  void countFailedStatement() { ++t_failedStatements; }
} // namespace Tandel
