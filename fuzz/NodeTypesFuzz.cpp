// NodeTypesFuzz.cpp - libFuzzer target over the reader of node-type files
// (ServerNodeTypeParserPSQL): CREATE TABLE blocks, their columns and types,
// INHERITS, the "#" directives and includes.
//
// The input is one definition file, read from a folder that also holds the
// engine's test include file (so "#include engine-test-base.inc" resolves).
// Every type the parser added must be found under its name, and each of its
// attributes (own and inherited) at its index under its own name.
#include "FuzzSupport.hpp"

#include <Tandel/documents/ServerNodeTypes.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>

using namespace Tandel;

namespace
{
  const char* const TARGET = "NodeTypesFuzz";

  QString folder()
  {
    static const QString dir = [] {
      const QString path = ZorvFuzz::scratchFolder() + QStringLiteral("/nodetypes");
      QDir().mkpath(path);
      QFile::copy(ZorvFuzz::sourceFolder() + QStringLiteral("/Tandel/tests/data/nodetypes/engine-test-base.inc"),
                  path + QStringLiteral("/engine-test-base.inc"));
      return path;
    }();
    return dir;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  (void)folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QString path = folder() + QStringLiteral("/fuzz.sql");
  if (!ZorvFuzz::writeFile(path, ZorvFuzz::bytesOf(data, size)))
    ZorvFuzz::finding(TARGET, QStringLiteral("cannot write the file"));
  ServerDocumentNodeTypes types("fuzz");
  (void)ServerNodeTypeParserPSQL::parse(types, path);
  const QList<QByteArray> names = types.typeNames();
  if (names.size() != types.typeCount())
    ZorvFuzz::finding(TARGET, QStringLiteral("%1 names for %2 types").arg(names.size()).arg(types.typeCount()));
  for (const QByteArray& name : names)
  {
    const ServerNodeTypeDefinition* found = types.findType(name);
    if (!found)
      ZorvFuzz::finding(TARGET, QStringLiteral("type %1 is listed but not found").arg(QString::fromUtf8(name)));
    if (found->name() != name)
      ZorvFuzz::finding(
        TARGET, QStringLiteral("type %1 is named %2").arg(QString::fromUtf8(name), QString::fromUtf8(found->name())));
    // Each attribute is found under its own name (names are unique per type).
    for (int i = 0; i < found->attributeCount(); ++i)
      if (found->indexOfAttribute(found->attribute(i).name) != i)
        ZorvFuzz::finding(
          TARGET, QStringLiteral("attribute %1 of %2 is not found at its index").arg(i).arg(QString::fromUtf8(name)));
  }
  return 0;
}
