// Attrix/AttributeTuple.cpp - the two-component attributes: sizes and locations.
#include <Attrix/AttributeTuple.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArrayMap.hpp>
#include <Attrix/StyleValue.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace Attrix
{
  AttributeTupleBase::AttributeTupleBase(Node* host, const QByteArray& name) : Attribute(host, name)
  {
    // The host writes the two children; the tuple itself has no element.
    setSerializable(false);
  }

  AttributeTupleBase::~AttributeTupleBase()
  {
    for (int i = 0; i < componentCount; ++i)
    {
      Attribute* child = children_[i];
      if (!child)
        continue;
      // Drop the registrations first: the child's delete notification must
      // not reach back into a tuple that is going away.
      child->removeListener(changeListenerIds_[i]);
      child->removeListener(deleteListenerIds_[i]);
      children_[i] = nullptr;
      delete child;
    }
  }

  void AttributeTupleBase::adoptChildren(Attribute* first, Attribute* second)
  {
    children_[0] = first;
    children_[1] = second;
    for (int i = 0; i < componentCount; ++i)
    {
      Attribute* child = children_[i];
      changeListenerIds_[i] = child->addListener(
        [this] {
          if (batch_)
            changePending_ = true;
          else
            emitChange();
        },
        CHANGE_ROLE);
      deleteListenerIds_[i] = child->addListener([this, i] { childDeleted(i); }, DELETE_ROLE);
      child->setOwnerShorthand(this);
    }
  }

  void AttributeTupleBase::childDeleted(int i)
  {
    // A child deleted by someone else (its host, for example): forget it.
    children_[i] = nullptr;
    changeListenerIds_[i] = -1;
    deleteListenerIds_[i] = -1;
  }

  void AttributeTupleBase::beginBatch() { batch_ = true; }

  void AttributeTupleBase::endBatch()
  {
    batch_ = false;
    if (!changePending_)
      return;
    changePending_ = false;
    emitChange();
  }

  template <typename Op>
  bool AttributeTupleBase::batchBoth(Op op)
  {
    beginBatch();
    bool result = true;
    for (int i = 0; i < componentCount; ++i)
      result = op(i) && result;
    endBatch();
    return result;
  }

  bool AttributeTupleBase::set(int value, Layer layer, ValueUnit unit)
  {
    return batchBoth([&](int i) { return storeComponent(i, float(value), layer, unit); });
  }

  bool AttributeTupleBase::set(float value, Layer layer, ValueUnit unit)
  {
    return batchBoth([&](int i) { return storeComponent(i, value, layer, unit); });
  }

  bool AttributeTupleBase::setVector(const float* components, int count, Layer layer, const QList<ValueUnit>& units)
  {
    return batchBoth([&](int i) {
      const float v = components[i % count];
      const ValueUnit unit = units.isEmpty() ? UNIT_NONE : units[i % units.size()];
      return storeComponent(i, v, layer, unit);
    });
  }

  bool AttributeTupleBase::set(const Geomi::Vector4T<float>& value, Layer layer, const QList<ValueUnit>& units)
  {
    const float c[4] = {value.x, value.y, value.z, value.w};
    return setVector(c, 4, layer, units);
  }

  bool AttributeTupleBase::set(const Geomi::Vector3T<float>& value, Layer layer, const QList<ValueUnit>& units)
  {
    const float c[3] = {value.x, value.y, value.z};
    return setVector(c, 3, layer, units);
  }

  bool AttributeTupleBase::set(const Geomi::Vector2T<float>& value, Layer layer, const QList<ValueUnit>& units)
  {
    const float c[2] = {value.x, value.y};
    return setVector(c, 2, layer, units);
  }

  bool AttributeTupleBase::set(const StyleValue& value, Layer layer)
  {
    ArrayMap<Attribute*, StyleValue> expanded;
    if (!handleShorthand(value, expanded))
      return false;
    return batchBoth([&](int i) {
      Attribute* child = children_[i];
      auto it = expanded.find(child);
      return child && it != expanded.end() && child->set(it->second, layer);
    });
  }

  bool AttributeTupleBase::parsePair(const QString& text, float out[2])
  {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList parts = text.split(whiteSpace, Qt::SkipEmptyParts);
    if (parts.size() != componentCount)
      return false;
    for (int i = 0; i < componentCount; ++i)
    {
      bool ok = false;
      // QString::toFloat always reads the C locale's form.
      out[i] = parts[i].toFloat(&ok);
      if (!ok)
        return false;
    }
    return true;
  }

  bool AttributeTupleBase::set(const QString& value, Layer layer, ValueUnit unit)
  {
    float v[2];
    if (!parsePair(value, v))
      return false;
    return batchBoth([&](int i) { return storeComponent(i, v[i], layer, unit); });
  }

  bool AttributeTupleBase::deserialize(const ArchiveElement& element)
  {
    float v[2];
    if (!parsePair(element.get(), v))
      return false;
    batchBoth([&](int i) { return storeComponent(i, v[i], USER, UNIT_NONE); });
    return true;
  }

  QString AttributeTupleBase::asString(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    QString text;
    for (int i = 0; i < componentCount; ++i)
    {
      if (i)
        text += QLatin1Char(' ');
      if (children_[i])
        text += children_[i]->asString(nullptr, layer);
    }
    return text;
  }

  bool AttributeTupleBase::isChanged() const
  {
    for (Attribute* child : children_)
      if (child && child->isChanged())
        return true;
    return false;
  }

  void AttributeTupleBase::clearValue(Layer layer)
  {
    batchBoth([&](int i) {
      if (children_[i])
        children_[i]->clearValue(layer);
      return true;
    });
  }

  bool AttributeTupleBase::handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded)
  {
    if (value.isEmpty() || value.size() > componentCount)
      return false;
    for (int i = 0; i < componentCount; ++i)
    {
      Attribute* child = children_[i];
      if (!child)
        continue;
      const StyleValue part(value[i % value.size()]);
      auto it = expanded.find(child);
      if (it != expanded.end())
        it->second = part;
      else
        expanded.append(child, part);
    }
    return true;
  }

  bool AttributeTupleBase::isValueDefinedOnLayer(Layer layer) const
  {
    if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
      return true;
    for (Attribute* child : children_)
      if (child && child->isValueDefinedOnLayer(layer))
        return true;
    return false;
  }

  void AttributeTupleBase::setAsDefaults()
  {
    batchBoth([&](int i) {
      if (children_[i])
        children_[i]->setAsDefaults();
      return true;
    });
  }

  void AttributeTupleBase::setTransitionParameters(TransitionParameters parameters)
  {
    for (Attribute* child : children_)
      if (child)
        child->setTransitionParameters(parameters);
  }

  template class AttributeTuple<Geomi::SizeT<float>, AttributeT<Geomi::SizeT<float>>>;
  template class AttributeTuple<Geomi::SizeT<int>, AttributeT<Geomi::SizeT<int>>>;
  template class AttributeTuple<Geomi::Vector2f, AttributeLocation2f>;

  namespace
  {
    /// The size payload: a two-float vector stored into both children.
    void processSizeEvent(AttributeTupleBase& tuple, Torvik::BinaryData& data)
    {
      bool ok = false;
      const Geomi::Vector2f v = data.readVector2Float32(&ok);
      if (!ok)
      {
        Torvik::Trace::warning("AttributeSizeT::eventProcess # Failed to parse data");
        return;
      }
      tuple.set(v, Attribute::USER, QList<Attribute::ValueUnit>());
    }
  }

  AttributeT<Geomi::SizeT<float>>::AttributeT() : AttributeT(nullptr, QByteArray()) {}

  AttributeT<Geomi::SizeT<float>>::AttributeT(Node* host, const QByteArray& name,
                                              const Geomi::SizeT<float>& defaultValue)
    : AttributeTuple(host, name, defaultValue)
  {
  }

  AttributeT<Geomi::SizeT<float>>::~AttributeT() = default;

  QByteArray AttributeT<Geomi::SizeT<float>>::type() const { return QByteArrayLiteral("size2:float"); }

  void AttributeT<Geomi::SizeT<float>>::eventProcess(const QByteArray&, Torvik::BinaryData& data)
  {
    processSizeEvent(*this, data);
  }

  AttributeT<Geomi::SizeT<int>>::AttributeT() : AttributeT(nullptr, QByteArray()) {}

  AttributeT<Geomi::SizeT<int>>::AttributeT(Node* host, const QByteArray& name, const Geomi::SizeT<int>& defaultValue)
    : AttributeTuple(host, name, defaultValue)
  {
  }

  AttributeT<Geomi::SizeT<int>>::~AttributeT() = default;

  QByteArray AttributeT<Geomi::SizeT<int>>::type() const { return QByteArrayLiteral("size2:int"); }

  void AttributeT<Geomi::SizeT<int>>::eventProcess(const QByteArray&, Torvik::BinaryData& data)
  {
    processSizeEvent(*this, data);
  }

  AttributeLocation2f::AttributeLocation2f() : AttributeLocation2f(nullptr, QByteArray()) {}

  AttributeLocation2f::AttributeLocation2f(Node* host, const QByteArray& name, const Geomi::Vector2f& defaultValue)
    : AttributeTuple(host, name, defaultValue)
  {
  }

  AttributeLocation2f::~AttributeLocation2f() = default;

  QByteArray AttributeLocation2f::type() const { return QByteArrayLiteral("location2:float"); }
}
