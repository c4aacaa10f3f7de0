// Attrix/AttributeAsset.hpp - a string attribute that names an asset file.
#pragma once

#include <Attrix/AttributeT.hpp>

namespace Attrix
{
  /// Two values are equal when they name the same file: both are made
  /// absolute against the process's current directory and compared as
  /// strings, case-sensitively. Everything else is the string attribute's.
  class AttributeAsset : public AttributeT<QString>
  {
  public:
    AttributeAsset();
    /// `path` becomes the default value.
    AttributeAsset(Node* host, const QByteArray& name, const QString& path = QString());
    ~AttributeAsset() override;
    using AttributeT<QString>::operator=;

    bool operator==(const QString& path) const;
    bool operator!=(const QString& path) const { return !(*this == path); }

    /// "asset".
    QByteArray type() const override;
  };
}
