// Attrix/AttributeAsset.cpp - string attributes that name asset files.
#include <Attrix/AttributeAsset.hpp>

#include <QtCore/QFileInfo>

namespace Attrix
{
  AttributeAsset::AttributeAsset() = default;

  AttributeAsset::AttributeAsset(Node* host, const QByteArray& name, const QString& path)
    : AttributeT<QString>(host, name, path)
  {
  }

  AttributeAsset::~AttributeAsset() = default;

  bool AttributeAsset::operator==(const QString& path) const
  {
    // Symbolic links are not resolved: with current directory /a, "x.png" equals "/a/x.png", but a
    // link to that file does not.
    return QFileInfo(value()).absoluteFilePath() == QFileInfo(path).absoluteFilePath();
  }

  // AttributeBaseT::serialize writes this text as the element's "type"; the tag still comes from
  // the value's traits.
  QByteArray AttributeAsset::type() const { return QByteArrayLiteral("asset"); }
}
