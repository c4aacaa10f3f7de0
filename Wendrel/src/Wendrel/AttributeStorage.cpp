/*
 * Keeps the session records of one connection in three indexes over the same heap objects and owns
 * them until the storage is destroyed. A record enters the path and write-symbol indexes together
 * in create, and joins the read-symbol index separately through indexByReadSymbol. One shared
 * mutex guards the indexes: lookups and the dump share it, insertions hold it alone. It does not
 * cover the fields of a record that a lookup has handed out.
 */
#include <Wendrel/AttributeStorage.hpp>

#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/RemoteNode.hpp>

#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QRegularExpression>

#include <cstdio>
#include <set>
#include <typeinfo>

namespace Wendrel
{
  // With size 0 the length comes from the stream: a prefix of 5 consumes the 32-bit length and
  // then calls read(5). The value must be consumed even though it is dropped, or the next read
  // would start inside it.
  Deserializer skipDeserializer(uint32_t size)
  {
    if (size != 0)
      return [size](BundleReaderCore& reader) { reader.read(size); };
    return [](BundleReaderCore& reader) {
      const uint32_t length = reader.readValue<uint32_t>();
      reader.read(length);
    };
  }

  AttributeStorage::AttributeStorage(RemoteNode& node) : m_node(node) {}

  AttributeStorage::~AttributeStorage()
  {
    // A record may be reachable from all three indexes: free each once.
    std::set<WendrelSessionAttribute*> records;
    // as_const selects the const iterators, so the loop cannot make the QHash detach and copy
    // itself.
    for (auto* r : std::as_const(m_byReadSymbol))
      records.insert(r);
    for (auto* r : std::as_const(m_byWriteSymbol))
      records.insert(r);
    for (auto& [name, r] : m_byName)
      records.insert(r);
    for (auto* r : records)
      delete r;
  }

  // Null when the path is unknown. The pointer stays valid after the lock is released, because
  // records are deleted only in the destructor.
  WendrelSessionAttribute* AttributeStorage::findByName(const QByteArray& path) const
  {
    std::shared_lock locker(m_lock);
    auto it = m_byName.find(path);
    return it == m_byName.end() ? nullptr : it->second;
  }

  WendrelSessionAttribute* AttributeStorage::findByReadSymbol(uint32_t symbol) const
  {
    std::shared_lock locker(m_lock);
    return m_byReadSymbol.value(symbol, nullptr);
  }

  WendrelSessionAttribute* AttributeStorage::findByWriteSymbol(uint32_t symbol) const
  {
    std::shared_lock locker(m_lock);
    return m_byWriteSymbol.value(symbol, nullptr);
  }

  WendrelSessionAttribute* AttributeStorage::create(const QByteArray& path)
  {
    const uint32_t symbol = m_node.symbolRegistry().lookupOrDefine(path);
    std::unique_lock locker(m_lock);
    // Searched under the exclusive lock, so when two threads create the same path the second gets
    // the first one's record instead of a duplicate.
    auto it = m_byName.find(path);
    if (it != m_byName.end())
      return it->second;
    auto* record = new WendrelSessionAttribute;
    record->writeSymbol = symbol;
    m_byName.emplace(path, record);
    m_byWriteSymbol.insert(symbol, record);
    return record;
  }

  void AttributeStorage::indexByReadSymbol(uint32_t symbol, WendrelSessionAttribute* record)
  {
    std::unique_lock locker(m_lock);
    auto it = m_byReadSymbol.constFind(symbol);
    if (it == m_byReadSymbol.constEnd())
    {
      m_byReadSymbol.insert(symbol, record);
      return;
    }
    // The first record keeps the symbol. Repeating the same pair is silent; a different record is
    // logged and not indexed.
    if (it.value() != record)
      Torvik::Trace::error(
        "AttributeStorage::indexByReadSymbol # Symbol already points to some other session attribute");
  }

  QByteArray AttributeStorage::debugDumpText() const
  {
    // The change sender adds records from other threads: read under the lock.
    std::shared_lock locker(m_lock);
    const AttributeCache& cache = m_node.attributeCache();
    auto valueText = [](Attrix::Attribute* attribute, bool* ok) { return attribute->asString(ok).toUtf8(); };
    QByteArray out;
    char line[512];
    for (auto& [path, record] : m_byName)
    {
      // Schema entries are printed by the inner loop, below the path they describe.
      if (path.startsWith("schema/"))
        continue;
      Attrix::Attribute* attribute = cache.find(record->writeSymbol);
      QByteArray value;
      QByteArray typeName = "-";
      if (attribute)
      {
        bool ok = false;
        const QByteArray text = valueText(attribute, &ok);
        if (ok)
          value = " <" + text + ">";
        typeName = Torvik::StringUtils::demangle(typeid(*attribute).name());
      }
      // snprintf cuts a long path to the buffer; the value is appended separately, so its length
      // is not limited by it.
      std::snprintf(line, sizeof line, "%-70s %s", path.constData(), typeName.constData());
      out += line;
      out += value;
      out += '\n';
      // The path is escaped so that characters such as '.' match literally. The key may hold no
      // slash: schema/a/b/min is listed under a/b, not under a.
      const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(QString::fromUtf8("schema/" + path + "/")) + QStringLiteral("([^/]+)")));
      for (auto& [otherPath, other] : m_byName)
      {
        const auto match = pattern.match(QString::fromUtf8(otherPath));
        if (!match.hasMatch())
          continue;
        Attrix::Attribute* schema = cache.find(other->writeSymbol);
        const QByteArray text = schema ? valueText(schema, nullptr) : QByteArray("-");
        std::snprintf(line, sizeof line, "    %-20s: %s\n", match.captured(1).toUtf8().constData(), text.constData());
        out += line;
      }
    }
    return out;
  }

  void AttributeStorage::debugDump() const
  {
    // The text is complete before output starts, so the storage lock is not held during the write.
    const QByteArray text = debugDumpText();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
  }
}
