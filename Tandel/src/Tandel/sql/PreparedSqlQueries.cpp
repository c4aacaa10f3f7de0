// Tandel/sql/PreparedSqlQueries.cpp - a cache of prepared statements of one database connection.
#include <Tandel/sql/PreparedSqlQueries.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <map>

namespace Tandel
{
  namespace
  {
    // Keeps the prepared statements of one database handle, in two maps keyed by SQL text and four
    // slots for fixed or generated statements. The public methods work on the private class `D`,
    // where `cached` finds or prepares a text and `buildUnion` assembles one from asset fields.
    // Preparation goes through `prepareOrReport`, which logs a failing text once. The handle is
    // held by reference and must outlive the cache; `clear` drops all statements, and with them
    // the references handed out.
    struct ByteLess
    {
      bool operator()(const QByteArray& a, const QByteArray& b) const { return qstrcmp(a, b) < 0; }
    };
  } // namespace

  bool PreparedSqlQueries::AssetField::operator<(const AssetField& other) const
  {
    // The table decides first and the column only on a tie, so two columns of one table are
    // separate entries and the generated SQL has a stable order.
    const int t = qstrcmp(table, other.table);
    if (t != 0)
      return t < 0;
    return qstrcmp(column, other.column) < 0;
  }

  class PreparedSqlQueries::D
  {
  public:
    explicit D(QSqlDatabase& database) : db(database) {}

    bool prepareOrReport(QSqlQuery& query, const QByteArray& sql)
    {
      if (query.prepare(QString::fromUtf8(sql)))
        return true;
      // One text can fail twice, once for each map; the second failure stays out of the log.
      if (reportedFailures.count(sql))
        return false;
      reportedFailures.insert(sql);
      Torvik::Trace::error("PreparedSqlQueries # Failed to prepare SQL query '%s': %s", sql.constData(),
                           query.lastError().text().toUtf8().constData());
      return false;
    }

    using Cache = std::map<QByteArray, QSqlQuery, ByteLess>;

    // The returned reference survives later insertions, because a std::map does not move its
    // elements.
    QSqlQuery& cached(Cache& in, const QByteArray& sql, bool forwardOnly)
    {
      auto it = in.find(sql);
      if (it != in.end())
        return it->second;
      it = in.emplace(sql, QSqlQuery(db)).first;
      // The mode has to be chosen before the statement is prepared and run.
      it->second.setForwardOnly(forwardOnly);
      prepareOrReport(it->second, sql);
      return it->second;
    }

    // Once `built` is set, `fields` is no longer looked at, so a changed set of fields takes
    // effect only after `clear`. A missing value leaves `built` false and the next call tries
    // again.
    QSqlQuery* buildUnion(const std::optional<AssetFields>& fields, bool& built, std::unique_ptr<QSqlQuery>& slot,
                          const char* piece, const char* last)
    {
      if (built)
        return slot.get();
      if (!fields)
        return nullptr;
      built = true;
      if (fields->empty())
        return nullptr;
      QList<QByteArray> pieces;
      for (const AssetField& field : *fields)
        pieces
          << QString::fromLatin1(piece).arg(QString::fromUtf8(field.column), QString::fromUtf8(field.table)).toUtf8();
      if (last)
        pieces << last;
      QByteArray sql;
      for (int i = 0; i < pieces.size(); ++i)
      {
        // UNION also removes duplicate rows across the pieces. Columns x of table a and y of table
        // b give "SELECT DISTINCT x FROM a UNION SELECT DISTINCT y FROM b", followed by `last` if
        // there is one.
        if (i > 0)
          sql += " UNION ";
        sql += pieces[i];
      }
      slot = std::make_unique<QSqlQuery>(db);
      slot->setForwardOnly(true);
      prepareOrReport(*slot, sql);
      return slot.get();
    }

    QSqlDatabase& db;
    Cache cache;
    // Separate from `cache` because the same text may be wanted in both modes, and a statement has
    // only one.
    Cache wholeAnswerCache;
    std::unique_ptr<QSqlQuery> nodeChildren;
    std::unique_ptr<QSqlQuery> nodeDelete;
    std::unique_ptr<QSqlQuery> distinctAssets;
    // Needed beside the pointer: a null slot alone could not tell "not tried yet" from "no asset
    // columns".
    bool distinctAssetsBuilt = false;
    std::unique_ptr<QSqlQuery> assetDocuments;
    bool assetDocumentsBuilt = false;
    std::set<QByteArray, ByteLess> reportedFailures;
  };

  PreparedSqlQueries::PreparedSqlQueries(QSqlDatabase& database) : m_d(std::make_unique<D>(database)) {}

  PreparedSqlQueries::~PreparedSqlQueries() = default;

  QSqlDatabase& PreparedSqlQueries::db() { return m_d->db; }

  QSqlQuery& PreparedSqlQueries::query(const QByteArray& sql) { return m_d->cached(m_d->cache, sql, true); }

  QSqlQuery& PreparedSqlQueries::wholeAnswerQuery(const QByteArray& sql)
  {
    // Not forward-only: the driver then waits for the end of the answer and
    // reports an error anywhere in it.
    return m_d->cached(m_d->wholeAnswerCache, sql, false);
  }

  QSqlQuery& PreparedSqlQueries::selectIdFromNodes()
  {
    if (!m_d->nodeChildren)
    {
      m_d->nodeChildren = std::make_unique<QSqlQuery>(m_d->db);
      m_d->nodeChildren->setForwardOnly(true);
      m_d->prepareOrReport(*m_d->nodeChildren, "SELECT id FROM nodes WHERE host_node_id = :id");
    }
    return *m_d->nodeChildren;
  }

  QSqlQuery& PreparedSqlQueries::deleteFromNodes()
  {
    if (!m_d->nodeDelete)
    {
      m_d->nodeDelete = std::make_unique<QSqlQuery>(m_d->db);
      m_d->prepareOrReport(*m_d->nodeDelete, "DELETE FROM nodes WHERE id = :id");
    }
    return *m_d->nodeDelete;
  }

  QSqlQuery* PreparedSqlQueries::selectDistinctAssets(const std::optional<AssetFields>& fields)
  {
    return m_d->buildUnion(fields, m_d->distinctAssetsBuilt, m_d->distinctAssets, "SELECT DISTINCT %1 FROM %2",
                           "SELECT asset_hash FROM document_referenced_assets");
  }

  QSqlQuery* PreparedSqlQueries::selectAssetDocuments(const std::optional<AssetFields>& fields)
  {
    // %1 is the column and %2 the table, as in the other piece.
    return m_d->buildUnion(fields, m_d->assetDocumentsBuilt, m_d->assetDocuments,
                           "SELECT DISTINCT document_id FROM %2 WHERE %1 = :hash", nullptr);
  }

  void PreparedSqlQueries::clear()
  {
    m_d->cache.clear();
    m_d->wholeAnswerCache.clear();
    m_d->nodeChildren.reset();
    m_d->nodeDelete.reset();
    m_d->distinctAssets.reset();
    // Reset together with its slot. Left true, it would make `buildUnion` return the emptied slot,
    // a null, on each later call.
    m_d->distinctAssetsBuilt = false;
    m_d->assetDocuments.reset();
    m_d->assetDocumentsBuilt = false;
    // A text that still fails after this is logged again.
    m_d->reportedFailures.clear();
  }
} // namespace Tandel
