// Torvik/text/CommandLineArguments.cpp - building the argument vector.
#include <Torvik/text/CommandLineArguments.hpp>

#include <QtCore/QStringList>

namespace Torvik
{
  CommandLineArguments::CommandLineArguments(const QStringList& arguments) : m_argc(static_cast<int>(arguments.size()))
  {
    m_argv.reserve(static_cast<size_t>(arguments.size()) + 1);
    std::vector<qsizetype> offsets;
    offsets.reserve(static_cast<size_t>(arguments.size()));
    for (const QString& argument : arguments)
    {
      offsets.push_back(m_storage.size());
      m_storage += argument.toUtf8();
      m_storage += '\0';
    }
    // Pointers are taken only now that the storage no longer grows.
    char* base = m_storage.data();
    for (qsizetype offset : offsets)
      m_argv.push_back(base + offset);
    m_argv.push_back(nullptr);
  }

  CommandLineArguments::~CommandLineArguments() = default;
}
