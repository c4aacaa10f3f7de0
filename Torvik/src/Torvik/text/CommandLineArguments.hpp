// Torvik/text/CommandLineArguments.hpp - a string list as an argc/argv pair.
#pragma once

#include <QtCore/QByteArray>

#include <vector>

class QStringList;

namespace Torvik
{
  /// Turns a list of strings into the classic argument count and vector: each
  /// argument is kept as UTF-8 with a NUL after it, and the vector ends with a
  /// null pointer. The pointers point into the object's own storage, so they
  /// stay valid exactly as long as the object lives; it is not copied.
  class CommandLineArguments
  {
  public:
    explicit CommandLineArguments(const QStringList& arguments);
    ~CommandLineArguments();

    CommandLineArguments(const CommandLineArguments&) = delete;
    CommandLineArguments& operator=(const CommandLineArguments&) = delete;

    int argc() const { return m_argc; }
    /// `argc` pointers followed by a null pointer.
    char* const* argv() const { return m_argv.data(); }
    /// Every argument's bytes with a NUL after each, in list order.
    const QByteArray& storage() const { return m_storage; }

  private:
    int m_argc = 0;
    std::vector<char*> m_argv;
    QByteArray m_storage;
  };
}
