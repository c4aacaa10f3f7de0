// ZorvTessaryServerCommands/DatabaseSetup.hpp - the "--configure-db" command:
// a configuration file from the shipped example, its database keys, and the
// PostgreSQL role and database of the server.
//
// The PostgreSQL superuser is reached with libpq's environment: PGHOST,
// PGPORT and PGUSER (default "postgres"), and PGPASSWORD or the password
// file where they are set; the maintenance database is PGDATABASE or
// "postgres". Run as root with PGHOST unset or naming a socket folder, a
// refused connection is tried again on the local socket as the system user
// "postgres" (peer authentication); only then is the password asked for on
// the terminal.
#pragma once

class QString;

namespace TessaryConnect
{
  /// The example configuration file: "Examples/zorv-tessary-server.ini.example"
  /// or "Documentation/examples/zorv-tessary-server.ini.example" in the folder
  /// one level above the base runtime library's folder. Throws
  /// `std::runtime_error` "Failed to find zorv-tessary-server.ini.example"
  /// when neither exists.
  [[nodiscard]] QString exampleConfigFile();

  /// Creates the configuration file at the absolute path as a copy of the
  /// example (making its folder first). Throws `std::runtime_error` with the
  /// user-facing message on failure.
  void createTemplateConfigFile(const QString& configPath);

  /// Fills the empty keys "sql/databasename", "sql/username" and
  /// "sql/password" of the file (the file is made owner-only before it is
  /// written, since it then holds a password), then creates the role and the
  /// database as the PostgreSQL superuser, grants the rights and turns
  /// synchronous commit off for the database. Existing roles and databases
  /// are kept; the role's password is set again. Throws
  /// `std::runtime_error` with the user-facing message on failure.
  void configureDatabase(const QString& configPath);
} // namespace TessaryConnect
