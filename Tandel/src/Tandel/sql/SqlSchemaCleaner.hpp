// Tandel/sql/SqlSchemaCleaner.hpp - drops (and optionally recreates) the server's schema.
#pragma once

#include <Tandel/sql/PsqlConnection.hpp>

namespace Tandel
{
  /// A connection whose only preparation is to drop the configured schema.
  /// It refuses to drop "public" (an empty schema setting), which holds more
  /// than this server's tables.
  class SqlSchemaCleaner : public PsqlConnection
  {
  public:
    explicit SqlSchemaCleaner(bool recreate);
    ~SqlSchemaCleaner() override;

  protected:
    bool prepare(const DBMigrationLists& migrations) override;

  private:
    bool m_recreate;
  };
} // namespace Tandel
