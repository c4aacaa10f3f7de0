// Attrix/AttributeAlias.hpp - an attribute without a value of its own that
// forwards every read, write and conversion to a target attribute.
//
// The alias reports the target's changes to its own listeners and lets go of
// the target when the target is deleted. It is not written by its host node:
// only the target is, under its own name.
#pragma once

#include <Attrix/Attribute.hpp>

namespace Attrix
{
  class AttributeAlias : public Attribute
  {
  public:
    AttributeAlias(Node* host, const QByteArray& name, Attribute* target);
    ~AttributeAlias() override;

    /// Rebinds to `target` (may be null) and notifies the alias's listeners;
    /// binding the present target again does nothing.
    void setAttribute(Attribute* target);
    /// The target, or null.
    Attribute* attribute() const { return target_; }

    // Attribute, forwarded to the target; without a target each gives the
    // neutral result (0, empty text, false, null element, nothing).
    ArchiveElement serialize(Archive& archive) const override;
    bool deserialize(const ArchiveElement& element) override;
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
    float asFloat(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    int asInt(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    bool set(const StyleValue& value, Layer layer = USER) override;
    bool set(const Geomi::Vector4T<float>& value, Layer layer, const QList<ValueUnit>& units) override;
    bool set(const Geomi::Vector3T<float>& value, Layer layer, const QList<ValueUnit>& units) override;
    bool set(const Geomi::Vector2T<float>& value, Layer layer, const QList<ValueUnit>& units) override;
    bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    bool set(float value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    QByteArray type() const override;
    bool isChanged() const override;
    void clearValue(Layer layer) override;
    bool handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded) override;
    bool isValueDefinedOnLayer(Layer layer) const override;
    Attribute* attribute(const QByteArray& name) const override;
    void setAsDefaults() override;

  private:
    void unbind();

    Attribute* target_ = nullptr;
    int32_t deleteListenerId_ = 0;
    int32_t changeListenerId_ = 0;
  };
}
