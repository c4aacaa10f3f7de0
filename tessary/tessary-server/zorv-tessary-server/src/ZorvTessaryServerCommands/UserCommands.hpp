// ZorvTessaryServerCommands/UserCommands.hpp - the server program's user
// commands and "--reload-certs": each creates an `AdminClient`, sends one or
// two REST requests to the running server, prints its result on standard
// output and ends (the client's destructor removes the temporary token).
// Every failure is a `std::runtime_error` with the user-facing message.
#pragma once

class QString;

namespace Tandel
{
  struct PasswordComplexity;
}

namespace TessaryConnect
{
  /// A random password of max(10, minimum length) characters of the
  /// standard Base64 alphabet (letters, digits, "+" and "/"); as many random
  /// draws are made as the length needs. `seed` only adds to the hashed data.
  [[nodiscard]] QString generatePassword(const QString& seed, const Tandel::PasswordComplexity& complexity);

  void reloadCertsCommand(const QString& configPath);
  void listUsersCommand(const QString& configPath);
  /// An empty password is generated and printed.
  void createUserCommand(const QString& configPath, const QString& email, const QString& password, bool admin);
  void deleteUserCommand(const QString& configPath, const QString& user);
  void changeEmailCommand(const QString& configPath, const QString& user, const QString& newEmail);
  void changeNameCommand(const QString& configPath, const QString& user, const QString& newName);
  /// An empty password is generated and printed.
  void changePasswordCommand(const QString& configPath, const QString& user, const QString& password);
  void setAdminCommand(const QString& configPath, const QString& user, bool admin);
  void setBlockedCommand(const QString& configPath, const QString& user, bool blocked);
} // namespace TessaryConnect
