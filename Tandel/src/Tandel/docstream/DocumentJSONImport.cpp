// Tandel/docstream/DocumentJSONImport.cpp - the checked conversion of imported
// document texts.
//
// The inflater below is a plain DEFLATE decoder (stored, fixed and dynamic
// Huffman blocks) over an input span, with the output capped: unlike
// qUncompress, which trusts the announced length and keeps doubling its
// buffer, it never holds more than the cap, so a small text that claims or
// expands to gigabytes is refused after at most the cap's worth of work.
#include <Tandel/docstream/DocumentJSONImport.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QSet>
#include <QtCore/QVariant>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

namespace Tandel
{
  namespace
  {
    constexpr int MaxCodeBits = 15;
    constexpr int MaxLiteralCodes = 286;
    constexpr int MaxDistanceCodes = 30;
    constexpr int FixedLiteralCodes = 288;
    // QByteArray holds at most this many bytes.
    constexpr int64_t MaxByteArray = std::numeric_limits<int>::max() - 64;

    constexpr std::array<uint16_t, 29> LengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr std::array<uint8_t, 29> LengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    constexpr std::array<uint16_t, 30> DistanceBase{1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    constexpr std::array<uint8_t, 30> DistanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    constexpr std::array<uint8_t, 19> CodeLengthOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

    // A canonical Huffman code: how many codes there are of each length and
    // the symbols ordered by code.
    struct Huffman
    {
      std::array<uint16_t, MaxCodeBits + 1> count{};
      std::array<uint16_t, FixedLiteralCodes> symbol{};

      // 0 for a complete code, > 0 for an incomplete one, < 0 for an
      // over-subscribed (invalid) one.
      int build(const uint8_t* lengths, int n)
      {
        count.fill(0);
        for (int i = 0; i < n; ++i)
          ++count[lengths[i]];
        if (count[0] == n)
          return 0;
        int left = 1;
        for (int len = 1; len <= MaxCodeBits; ++len)
        {
          left <<= 1;
          left -= count[len];
          if (left < 0)
            return left;
        }
        std::array<uint16_t, MaxCodeBits + 1> offsets{};
        for (int len = 1; len < MaxCodeBits; ++len)
          offsets[len + 1] = uint16_t(offsets[len] + count[len]);
        for (int i = 0; i < n; ++i)
        {
          if (lengths[i] != 0)
            symbol[offsets[lengths[i]]++] = uint16_t(i);
        }
        return left;
      }
    };

    enum class InflateStatus
    {
      Ok,
      TooLarge,
      Corrupt,
      Truncated,
      // The scan of the text refused what came out so far.
      Refused,
      // The server-wide bound on inflated bytes has no room left.
      Busy,
    };

    // The bytes that imports hold inflated, server-wide, and the most they
    // ever held together.
    std::atomic<int64_t> s_inflating{0};
    std::atomic<int64_t> s_inflatingPeak{0};

    // One conversion's share of the server-wide bound: taken as its buffers
    // grow, given back when the conversion ends (the parsed text is gone by
    // then).
    class InflateLease
    {
    public:
      explicit InflateLease(int64_t bound) : m_bound(bound) {}
      ~InflateLease() { s_inflating.fetch_sub(m_held); }
      InflateLease(const InflateLease&) = delete;
      InflateLease& operator=(const InflateLease&) = delete;

      bool take(int64_t bytes)
      {
        int64_t now = s_inflating.load();
        do
        {
          if (now + bytes > m_bound)
            return false;
        } while (!s_inflating.compare_exchange_weak(now, now + bytes));
        m_held += bytes;
        int64_t peak = s_inflatingPeak.load();
        while (now + bytes > peak && !s_inflatingPeak.compare_exchange_weak(peak, now + bytes))
        {
        }
        return true;
      }

    private:
      int64_t m_bound;
      int64_t m_held = 0;
    };

    // What the output is fed to while it is inflated, in steps of this size.
    constexpr int64_t ScanStep = 64 * 1024;

    class Inflater
    {
    public:
      Inflater(const uint8_t* data, size_t size, int64_t maxBytes, InflateLease* lease = nullptr,
               Torvik::JsonPreScan* scan = nullptr)
        : m_in(data), m_inSize(size), m_max(maxBytes), m_lease(lease), m_scan(scan)
      {
      }

      InflateStatus run()
      {
        bool last = false;
        while (!last)
        {
          last = bits(1) == 1;
          const uint32_t type = bits(2);
          InflateStatus status = InflateStatus::Ok;
          if (type == 0)
            status = stored();
          else if (type == 1)
            status = fixed();
          else if (type == 2)
            status = dynamic();
          else
            status = InflateStatus::Corrupt;
          if (m_truncated)
            return InflateStatus::Truncated;
          if (status != InflateStatus::Ok)
            return status;
        }
        return scanned(0) ? InflateStatus::Ok : InflateStatus::Refused;
      }

      // The input position after the last block, at a byte boundary.
      [[nodiscard]] size_t consumed() const { return m_pos; }
      [[nodiscard]] QByteArray takeOutput()
      {
        m_out.resize(int(m_used));
        return std::move(m_out);
      }

    private:
      // Feeds the scan what came out since the last call once at least
      // `step` bytes did; false when the scan refuses.
      bool scanned(int64_t step)
      {
        if (!m_scan || m_used - m_scannedTo < std::max<int64_t>(step, 1))
          return true;
        const bool ok = m_scan->feed(m_out.constData() + m_scannedTo, m_used - m_scannedTo);
        m_scannedTo = m_used;
        return ok;
      }

      uint32_t bits(int need)
      {
        while (m_bitCount < need)
        {
          if (m_pos >= m_inSize)
          {
            m_truncated = true;
            return 0;
          }
          m_bitBuffer |= uint64_t(m_in[m_pos++]) << m_bitCount;
          m_bitCount += 8;
        }
        const uint32_t value = uint32_t(m_bitBuffer & ((uint64_t(1) << need) - 1));
        m_bitBuffer >>= need;
        m_bitCount -= need;
        return value;
      }

      // The next symbol of the code; -1 for a code that the table lacks.
      int decode(const Huffman& h)
      {
        int code = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= MaxCodeBits; ++len)
        {
          code |= int(bits(1));
          if (m_truncated)
            return -1;
          const int count = h.count[len];
          if (code - count < first)
            return h.symbol[index + (code - first)];
          index += count;
          first += count;
          first <<= 1;
          code <<= 1;
        }
        return -1;
      }

      // Room for `more` output bytes; false when they would pass the cap.
      bool reserve(int64_t more)
      {
        const int64_t needed = m_used + more;
        if (needed > m_max)
          return false;
        if (needed <= m_out.size())
          return true;
        // The buffer follows the output in doubling steps, never past the cap.
        const int64_t grown = std::min(std::max<int64_t>({needed, int64_t(m_out.size()) * 2, 64 * 1024}), m_max);
        if (m_lease && !m_lease->take(grown - m_out.size()))
        {
          m_busy = true;
          return false;
        }
        m_out.resize(int(grown));
        return true;
      }

      InflateStatus stored()
      {
        m_bitBuffer = 0;
        m_bitCount = 0;
        if (m_inSize - m_pos < 4)
        {
          m_truncated = true;
          return InflateStatus::Truncated;
        }
        const uint32_t length = uint32_t(m_in[m_pos]) | (uint32_t(m_in[m_pos + 1]) << 8);
        const uint32_t check = uint32_t(m_in[m_pos + 2]) | (uint32_t(m_in[m_pos + 3]) << 8);
        m_pos += 4;
        if (length != (~check & 0xffffu))
          return InflateStatus::Corrupt;
        if (m_inSize - m_pos < length)
        {
          m_truncated = true;
          return InflateStatus::Truncated;
        }
        if (!reserve(length))
          return m_busy ? InflateStatus::Busy : InflateStatus::TooLarge;
        std::memcpy(m_out.data() + m_used, m_in + m_pos, length);
        m_used += length;
        m_pos += length;
        return scanned(ScanStep) ? InflateStatus::Ok : InflateStatus::Refused;
      }

      InflateStatus codes(const Huffman& literals, const Huffman& distances)
      {
        for (;;)
        {
          if (!scanned(ScanStep))
            return InflateStatus::Refused;
          const int symbol = decode(literals);
          if (symbol < 0)
            return m_truncated ? InflateStatus::Truncated : InflateStatus::Corrupt;
          if (symbol < 256)
          {
            if (!reserve(1))
              return m_busy ? InflateStatus::Busy : InflateStatus::TooLarge;
            m_out.data()[m_used++] = char(symbol);
            continue;
          }
          if (symbol == 256)
            return InflateStatus::Ok;
          const int lengthIndex = symbol - 257;
          if (lengthIndex >= int(LengthBase.size()))
            return InflateStatus::Corrupt;
          const uint32_t length = LengthBase[lengthIndex] + bits(LengthExtra[lengthIndex]);
          const int distanceIndex = decode(distances);
          if (distanceIndex < 0 || distanceIndex >= int(DistanceBase.size()))
            return m_truncated ? InflateStatus::Truncated : InflateStatus::Corrupt;
          const uint32_t distance = DistanceBase[distanceIndex] + bits(DistanceExtra[distanceIndex]);
          if (m_truncated)
            return InflateStatus::Truncated;
          if (distance > m_used)
            return InflateStatus::Corrupt;
          if (!reserve(length))
            return m_busy ? InflateStatus::Busy : InflateStatus::TooLarge;
          // Byte by byte: the source may overlap what is being written.
          char* out = m_out.data();
          for (uint32_t i = 0; i < length; ++i, ++m_used)
            out[m_used] = out[m_used - distance];
        }
      }

      InflateStatus fixed()
      {
        static const std::pair<Huffman, Huffman> tables = [] {
          std::array<uint8_t, FixedLiteralCodes> lengths{};
          std::fill(lengths.begin(), lengths.begin() + 144, 8);
          std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
          std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
          std::fill(lengths.begin() + 280, lengths.end(), 8);
          std::pair<Huffman, Huffman> result;
          result.first.build(lengths.data(), FixedLiteralCodes);
          std::array<uint8_t, MaxDistanceCodes> distanceLengths{};
          distanceLengths.fill(5);
          result.second.build(distanceLengths.data(), MaxDistanceCodes);
          return result;
        }();
        return codes(tables.first, tables.second);
      }

      InflateStatus dynamic()
      {
        const int literalCount = int(bits(5)) + 257;
        const int distanceCount = int(bits(5)) + 1;
        const int lengthCodeCount = int(bits(4)) + 4;
        if (m_truncated)
          return InflateStatus::Truncated;
        if (literalCount > MaxLiteralCodes || distanceCount > MaxDistanceCodes)
          return InflateStatus::Corrupt;

        std::array<uint8_t, MaxLiteralCodes + MaxDistanceCodes> lengths{};
        for (int i = 0; i < lengthCodeCount; ++i)
          lengths[CodeLengthOrder[i]] = uint8_t(bits(3));
        Huffman lengthCode;
        if (lengthCode.build(lengths.data(), 19) != 0)
          return InflateStatus::Corrupt;

        int index = 0;
        const int total = literalCount + distanceCount;
        while (index < total)
        {
          const int symbol = decode(lengthCode);
          if (symbol < 0)
            return m_truncated ? InflateStatus::Truncated : InflateStatus::Corrupt;
          if (symbol < 16)
          {
            lengths[index++] = uint8_t(symbol);
            continue;
          }
          uint8_t value = 0;
          int repeat = 0;
          if (symbol == 16)
          {
            if (index == 0)
              return InflateStatus::Corrupt;
            value = lengths[index - 1];
            repeat = 3 + int(bits(2));
          }
          else if (symbol == 17)
            repeat = 3 + int(bits(3));
          else
            repeat = 11 + int(bits(7));
          if (index + repeat > total)
            return InflateStatus::Corrupt;
          while (repeat-- > 0)
            lengths[index++] = value;
        }
        if (m_truncated)
          return InflateStatus::Truncated;
        // A block without an end-of-block code could never end.
        if (lengths[256] == 0)
          return InflateStatus::Corrupt;

        Huffman literals;
        const int literalResult = literals.build(lengths.data(), literalCount);
        if (literalResult < 0 || (literalResult > 0 && literalCount - literals.count[0] != 1))
          return InflateStatus::Corrupt;
        Huffman distances;
        const int distanceResult = distances.build(lengths.data() + literalCount, distanceCount);
        if (distanceResult < 0 || (distanceResult > 0 && distanceCount - distances.count[0] != 1))
          return InflateStatus::Corrupt;
        return codes(literals, distances);
      }

      const uint8_t* m_in;
      size_t m_inSize;
      size_t m_pos = 0;
      uint64_t m_bitBuffer = 0;
      int m_bitCount = 0;
      bool m_truncated = false;
      int64_t m_max;
      InflateLease* m_lease;
      Torvik::JsonPreScan* m_scan;
      QByteArray m_out;
      int64_t m_used = 0;
      int64_t m_scannedTo = 0;
      bool m_busy = false;
    };

    uint32_t adler32(const QByteArray& bytes)
    {
      constexpr uint32_t Base = 65521;
      // The largest run whose sums cannot overflow 32 bits before the modulo.
      constexpr int Run = 5552;
      uint32_t a = 1;
      uint32_t b = 0;
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
      int left = bytes.size();
      while (left > 0)
      {
        const int run = std::min(left, Run);
        for (int i = 0; i < run; ++i)
        {
          a += data[i];
          b += a;
        }
        a %= Base;
        b %= Base;
        data += run;
        left -= run;
      }
      return (b << 16) | a;
    }

    uint32_t bigEndian32(const uint8_t* p)
    {
      return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }

    std::expected<QByteArray, QString> inflateText(const QByteArray& compressed, int64_t maxBytes, InflateLease* lease,
                                                   Torvik::JsonPreScan* scan);

    // Inflates, scans and parses one text. The scan sees the bytes as they
    // come out, so a text that repeats a key (which Qt's parser would leak
    // on), nests too deep or brings more nodes than the limit is refused at
    // that point, before the rest is inflated and before Qt parses it.
    std::expected<QJsonObject, QString> parseObject(const QByteArray& compressed, const char* what,
                                                    const DocumentJSONImport::Limits& limits, InflateLease& lease)
    {
      Torvik::JsonPreScan::Limits scanLimits;
      // The node list's elements are the nodes.
      scanLimits.countDepth = 2;
      scanLimits.maxCountedElements = limits.maxNodes;
      Torvik::JsonPreScan scan(scanLimits);
      auto text = inflateText(compressed, limits.maxUncompressedBytes, &lease, &scan);
      if (!text)
      {
        if (scan.refusal() == Torvik::JsonPreScan::Refusal::TooManyElements)
          return std::unexpected(QStringLiteral("the document has more than %1 nodes").arg(limits.maxNodes));
        if (scan.failed())
          return std::unexpected(QStringLiteral("the %1 are refused: %2").arg(QLatin1String(what), scan.error()));
        return std::unexpected(QStringLiteral("the %1 %2").arg(QLatin1String(what), text.error()));
      }
      QJsonParseError error;
      const QJsonDocument document = QJsonDocument::fromJson(*text, &error);
      if (error.error != QJsonParseError::NoError)
        return std::unexpected(
          QStringLiteral("the %1 are not valid JSON (%2)").arg(QLatin1String(what), error.errorString()));
      if (!document.isObject())
        return std::unexpected(QStringLiteral("the %1 are not a JSON object").arg(QLatin1String(what)));
      return document.object();
    }

    QByteArray textOf(const QJsonValue& value) { return value.toString().toUtf8(); }

    // Refuses a node list whose tree the loaders would silently cut: nodes
    // outside the root's tree (orphans, parent cycles), trees deeper than the
    // limit, more nodes than the limit. Each node's depth is found by walking
    // up to a node of known depth, so the whole check is linear in the nodes.
    std::optional<QString> checkNodeTree(const QJsonObject& object, const DocumentJSONImport::Limits& limits)
    {
      const QJsonValue listValue = object.value(QLatin1String("nodes"));
      if (!listValue.isArray())
        return QStringLiteral("the nodes have no node list");
      const QJsonArray list = listValue.toArray();
      if (list.size() > limits.maxNodes)
        return QStringLiteral("the document has more than %1 nodes").arg(limits.maxNodes);
      const QByteArray rootId = textOf(object.value(QLatin1String("rootNodeId")));
      if (rootId.isEmpty())
        return QStringLiteral("the document has no root node id");

      // A later node of the same id replaces an earlier one, as in the loader.
      QHash<QByteArray, QByteArray> parentOf;
      parentOf.reserve(list.size());
      // Walks start from the nodes in file order, so a refusal names the same
      // node on every run.
      std::vector<QByteArray> fileOrder;
      fileOrder.reserve(size_t(list.size()));
      for (const QJsonValue& element : list)
      {
        const QJsonObject node = element.toObject();
        const QByteArray id = textOf(node.value(QLatin1String("id")));
        if (id.isEmpty())
          return QStringLiteral("a node has no id");
        // A zero byte would cut the text where the tree is written: siblings
        // would merge, ids break.
        for (const char* field : {"id", "parentId", "name", "type"})
        {
          if (textOf(node.value(QLatin1String(field))).contains('\0'))
            return QStringLiteral("a node's %1 holds a zero byte").arg(QLatin1String(field));
        }
        parentOf.insert(id, textOf(node.value(QLatin1String("parentId"))));
        fileOrder.push_back(id);
      }
      if (!parentOf.contains(rootId))
        return QStringLiteral("the root node %1 is missing").arg(QString::fromUtf8(rootId));

      QHash<QByteArray, int> depthOf;
      depthOf.reserve(parentOf.size());
      depthOf.insert(rootId, 0);
      std::vector<QByteArray> path;
      QSet<QByteArray> onPath;
      for (const QByteArray& start : fileOrder)
      {
        path.clear();
        onPath.clear();
        QByteArray current = start;
        while (!depthOf.contains(current))
        {
          if (onPath.contains(current))
            return QStringLiteral("the parents of node %1 form a cycle").arg(QString::fromUtf8(current));
          if (int64_t(path.size()) >= limits.maxDepth)
            return QStringLiteral("the node tree is deeper than %1 levels").arg(limits.maxDepth);
          path.push_back(current);
          onPath.insert(current);
          const QByteArray parent = parentOf.value(current);
          if (parent.isEmpty() || !parentOf.contains(parent))
            return QStringLiteral("node %1 is not below the root node").arg(QString::fromUtf8(current));
          current = parent;
        }
        int depth = depthOf.value(current);
        for (auto node = path.rbegin(); node != path.rend(); ++node)
        {
          if (++depth > limits.maxDepth)
            return QStringLiteral("the node tree is deeper than %1 levels").arg(limits.maxDepth);
          depthOf.insert(*node, depth);
        }
      }
      return std::nullopt;
    }

    // Refuses a node list that names two nodes by one id: the loader keeps
    // only the later one, and a document never holds two nodes under one
    // guid, since its stores and the explicit permissions are keyed by it.
    std::optional<QString> repeatedNodeId(const QJsonObject& object)
    {
      const QJsonArray list = object.value(QLatin1String("nodes")).toArray();
      QSet<QByteArray> seen;
      seen.reserve(list.size());
      for (const QJsonValue& element : list)
      {
        const QByteArray id = textOf(element.toObject().value(QLatin1String("id")));
        if (seen.contains(id))
          return QStringLiteral("node id %1 is used by more than one node").arg(QString::fromUtf8(id));
        seen.insert(id);
      }
      return std::nullopt;
    }

    int64_t positiveSetting(const Settings& settings, const char* key, int64_t fallback)
    {
      bool ok = false;
      const qlonglong value = settings.value(QLatin1String(key), QVariant()).toLongLong(&ok);
      return ok && value > 0 ? int64_t(value) : fallback;
    }
  } // namespace

  DocumentJSONImport::Limits DocumentJSONImport::Limits::fromSettings(const Settings& settings)
  {
    Limits limits;
    limits.maxUncompressedBytes =
      positiveSetting(settings, "document-import/max-uncompressed-bytes", DefaultMaxUncompressedBytes);
    limits.maxNodes = positiveSetting(settings, "document-import/max-nodes", DefaultMaxNodes);
    const int32_t inflating = settings.documentImportMaxInflatingBytes();
    limits.maxInflatingBytes = inflating > 0 ? inflating : DefaultMaxInflatingBytes;
    return limits;
  }

  namespace
  {
    std::expected<QByteArray, QString> inflateText(const QByteArray& compressed, int64_t maxBytes, InflateLease* lease,
                                                   Torvik::JsonPreScan* scan)
    {
      const auto* data = reinterpret_cast<const uint8_t*>(compressed.constData());
      // qCompress gives an empty text as its length header alone.
      if (compressed.size() == 4 && bigEndian32(data) == 0)
        return QByteArray();
      // Length header, two zlib header bytes, at least one block byte, check sum.
      if (compressed.size() < 4 + 2 + 1 + 4)
        return std::unexpected(QStringLiteral("are not compressed data"));
      const uint8_t method = data[4];
      const uint8_t flags = data[5];
      // Deflate with a window of at most 32 KiB, a valid header check, no
      // preset dictionary.
      if ((method & 0x0f) != 8 || (method >> 4) > 7 || ((uint32_t(method) << 8) | flags) % 31 != 0 || (flags & 0x20))
        return std::unexpected(QStringLiteral("are not compressed data"));
      const int64_t cap = std::min(maxBytes, MaxByteArray);
      if (int64_t(bigEndian32(data)) > cap)
        return std::unexpected(QStringLiteral("are larger than %1 bytes uncompressed").arg(cap));

      Inflater inflater(data + 6, size_t(compressed.size()) - 6, cap, lease, scan);
      switch (inflater.run())
      {
      case InflateStatus::Ok:
        break;
      case InflateStatus::TooLarge:
        return std::unexpected(QStringLiteral("are larger than %1 bytes uncompressed").arg(cap));
      case InflateStatus::Corrupt:
        return std::unexpected(QStringLiteral("are corrupted compressed data"));
      case InflateStatus::Truncated:
        return std::unexpected(QStringLiteral("are cut short"));
      case InflateStatus::Refused:
        return std::unexpected(QStringLiteral("are refused"));
      case InflateStatus::Busy:
        return std::unexpected(QStringLiteral("cannot be uncompressed now: the server is busy with other imports"));
      }
      const size_t end = 6 + inflater.consumed();
      if (size_t(compressed.size()) < end + 4)
        return std::unexpected(QStringLiteral("are cut short"));
      QByteArray out = inflater.takeOutput();
      if (bigEndian32(data + end) != adler32(out))
        return std::unexpected(QStringLiteral("are corrupted compressed data"));
      return out;
    }
  } // namespace

  std::expected<QByteArray, QString> DocumentJSONImport::uncompress(const QByteArray& compressed, int64_t maxBytes)
  {
    return inflateText(compressed, maxBytes, nullptr, nullptr);
  }

  int64_t DocumentJSONImport::inflatingBytes() { return s_inflating.load(); }

  int64_t DocumentJSONImport::peakInflatingBytes() { return s_inflatingPeak.load(); }

  void DocumentJSONImport::resetPeakInflatingBytes() { s_inflatingPeak.store(s_inflating.load()); }

  std::expected<DocumentJSONImport::Result, QString>
  DocumentJSONImport::convert(const QByteArray& compressedMetadata, const QByteArray& compressedNodes,
                              const ServerDocumentTypes& types, const Limits& limits, const TypeCheck& admitType)
  {
    InflateLease lease(limits.maxInflatingBytes);
    auto metadata = parseObject(compressedMetadata, "metadata", limits, lease);
    if (!metadata)
      return std::unexpected(metadata.error());
    const QByteArray type = textOf(metadata->value(QLatin1String("type")));
    // The folder tree is the server's own document: a copy would compete
    // with it.
    if (type == "server-index")
      return std::unexpected(QStringLiteral("documents of type server-index cannot be imported"));
    if (admitType && !admitType(type))
      return std::unexpected(QStringLiteral("documents of type %1 are not admitted").arg(QString::fromUtf8(type)));
    auto nodes = parseObject(compressedNodes, "nodes", limits, lease);
    if (!nodes)
      return std::unexpected(nodes.error());
    if (auto refusal = checkNodeTree(*nodes, limits))
      return std::unexpected(*refusal);
    if (auto refusal = repeatedNodeId(*nodes))
      return std::unexpected(*refusal);

    if (const auto migrations = JSONMigrations::instance().documentMigrations(type))
    {
      bool changed = false;
      // Steps may throw on values they cannot read (a stroke step meets a
      // short value, say): the texts come from a peer, so that is the
      // import's refusal, never an exception out of the conversion.
      try
      {
        if (!migrations->migrate(*metadata, *nodes, changed))
        {
          Torvik::Trace::error("DocumentJSONImport::convert # Migration failed for %s", type.constData());
          return std::unexpected(QString());
        }
      }
      catch (const std::exception& error)
      {
        Torvik::Trace::error("DocumentJSONImport::convert # Migration failed for %s: %s", type.constData(),
                             error.what());
        return std::unexpected(QStringLiteral("the migration of the %1 document failed: %2")
                                 .arg(QString::fromUtf8(type), QString::fromUtf8(error.what())));
      }
    }
    Result result;
    result.document = std::make_unique<JSONStorageDocument>();
    if (!result.document->loadMetadataFromJSON(*metadata, true))
      return std::unexpected(QString());
    result.document->setNodeTypes(types.documentType(result.document->documentType()));
    if (!result.document->loadNodedataFromJSON(*nodes))
      return std::unexpected(QString());
    result.preview = QByteArray::fromHex(metadata->value(QLatin1String("preview")).toString().toLatin1());
    return result;
  }
} // namespace Tandel
