// Tandel/sql/SqliteConnection.hpp - the SQL connection over an SQLite file.
#pragma once

#include <Tandel/sql/SqlConnection.hpp>

namespace Tandel
{
  class SqliteConnection : public SqlConnection
  {
  public:
    explicit SqliteConnection(const QString& path);
    ~SqliteConnection() override;

    [[nodiscard]] bool tableExists(const QString& table) override;
    [[nodiscard]] std::expected<QSet<QString>, QString> tableColumns(const QString& table) override;

  private:
    QSqlDatabase initDb(const Settings& settings) override;

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
