/*
 * Supplies neutral defaults for the optional hooks: messages are ignored, and preparing and
 * stopping succeed.
 */
#include <Auvren/Module.hpp>

namespace Auvren
{
  Module::Module() = default;
  Module::~Module() = default;

  void Module::eventProcess(const QByteArray&, Torvik::BinaryData&) {}

  bool Module::prepare(int&, int&) { return true; }

  bool Module::stop() { return true; }
}
