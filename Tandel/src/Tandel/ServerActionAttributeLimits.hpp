// Tandel/ServerActionAttributeLimits.hpp - how large a value and how long a
// vector a client may store through the attribute actions.
//
// The wire already bounds them (`AttributeMessageLimits`); a server may set
// tighter bounds in its configuration:
//   sync/max-attribute-value-size  bytes of one serialised value, one vector
//                                  element or all elements of a vector
//                                  (default and upper bound 100000000)
//   sync/max-vector-element-count  elements of one vector (default and upper
//                                  bound 10000000)
// A missing, malformed, zero or out-of-range setting means the default.
#pragma once

#include <QtCore/QString>

#include <cstdint>

namespace Tandel
{
  class ServerDocument;
  class Settings;

  struct AttributeValueLimits
  {
    static const QString MaxValueSizeKey;
    static const QString MaxVectorCountKey;

    uint32_t maxValueSize;
    uint32_t maxVectorCount;

    /// The wire's bounds.
    static AttributeValueLimits defaults();
    static AttributeValueLimits fromSettings(const Settings& settings);
    /// The limits of the server that holds the document; the defaults when
    /// the document or its server is gone.
    static AttributeValueLimits of(const ServerDocument* document);
  };
} // namespace Tandel
