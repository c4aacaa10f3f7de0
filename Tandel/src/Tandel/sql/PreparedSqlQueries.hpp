// Tandel/sql/PreparedSqlQueries.hpp - a cache of prepared statements of one database connection.
#pragma once

#include <QtCore/QByteArray>

#include <memory>
#include <optional>
#include <set>

class QSqlDatabase;
class QSqlQuery;

namespace Tandel
{
  /// Prepares each SQL text once and hands out the same statement again.
  /// Used only on the database thread of its connection; references stay
  /// valid until `clear` or destruction.
  class PreparedSqlQueries
  {
  public:
    /// The table and (quoted) column of one asset attribute of a node type.
    struct AssetField
    {
      QByteArray table;
      QByteArray column;
      bool operator<(const AssetField& other) const;
    };
    using AssetFields = std::set<AssetField>;

    explicit PreparedSqlQueries(QSqlDatabase& database);
    ~PreparedSqlQueries();
    PreparedSqlQueries(const PreparedSqlQueries&) = delete;
    PreparedSqlQueries& operator=(const PreparedSqlQueries&) = delete;

    [[nodiscard]] QSqlDatabase& db();
    /// The cached statement for exactly this text, prepared on first use.
    /// A text that fails to prepare is logged once and still returned.
    [[nodiscard]] QSqlQuery& query(const QByteArray& sql);
    /// The same for a statement whose success must include its commit. The
    /// statements of `query` hand out their rows as they arrive, and the
    /// database sends a statement's rows before the commit of its
    /// transaction, so a commit that fails after them (the session ended
    /// while the commit waits) is never reported there. This one reads the
    /// whole answer, up to the end of the transaction, and fails with it.
    [[nodiscard]] QSqlQuery& wholeAnswerQuery(const QByteArray& sql);
    [[nodiscard]] QSqlQuery& selectIdFromNodes();
    [[nodiscard]] QSqlQuery& deleteFromNodes();
    /// Every referenced asset hash: the asset columns of the document types
    /// united with `document_referenced_assets`. `fields` is empty (no value)
    /// while the document types are not known yet: null, and a later call
    /// tries again. Null for good when there is no asset column at all.
    [[nodiscard]] QSqlQuery* selectDistinctAssets(const std::optional<AssetFields>& fields);
    /// Ids of the documents whose nodes hold the bound `:hash`; as above.
    [[nodiscard]] QSqlQuery* selectAssetDocuments(const std::optional<AssetFields>& fields);
    void clear();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
