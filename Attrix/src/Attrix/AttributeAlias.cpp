/*
 * Stands in for another attribute by forwarding reads, writes, events and archiving to a target it
 * does not own. Two listeners on the target keep the link current: one relays its changes to the
 * alias's own listeners, the other lets go of the target when it is deleted. Without a target,
 * reads report failure, writes return false and events are dropped, without logging.
 */
#include <Attrix/AttributeAlias.hpp>

#include <Attrix/ArchiveElement.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>

namespace Attrix
{
  AttributeAlias::AttributeAlias(Node* host, const QByteArray& name, Attribute* target) : Attribute(host, name)
  {
    setAttribute(target);
    setSerializable(false);
  }

  // The target may outlive the alias, and its callbacks capture this, so they have to be removed
  // here. Listeners of the alias then get a last change notification, before the base destructor
  // calls the delete listeners.
  AttributeAlias::~AttributeAlias()
  {
    if (target_)
    {
      unbind();
      emitChange();
    }
  }

  // Emits nothing itself; callers emit the change once the new state is in place. The ids have
  // meaning only while target_ is set, since 0 is also a valid listener id.
  void AttributeAlias::unbind()
  {
    if (!target_)
      return;
    target_->removeListener(deleteListenerId_);
    target_->removeListener(changeListenerId_);
    deleteListenerId_ = 0;
    changeListenerId_ = 0;
    target_ = nullptr;
  }

  // Null is accepted and simply detaches the alias. Setting the present target again does nothing
  // and notifies nobody.
  void AttributeAlias::setAttribute(Attribute* target)
  {
    if (target == target_)
      return;
    // A target that leads back to this alias (directly or through other
    // aliases) would make every read, write and change notification recurse
    // without end; refuse it and keep the present target.
    for (Attribute* step = target; step;)
    {
      // If B already points to this alias, setting B as target visits B, then this alias, and is
      // refused. Refusing every such link keeps alias chains finite, so the walk ends.
      if (step == this)
      {
        Torvik::Trace::error("AttributeAlias::setAttribute # %s : target %s would close a cycle of aliases",
                             name().constData(), target->name().constData());
        return;
      }
      auto* alias = dynamic_cast<AttributeAlias*>(step);
      step = alias ? alias->target_ : nullptr;
    }
    unbind();
    target_ = target;
    if (target_)
    {
      // Runs from the target's emitDelete(), whose snapshot keeps this callback alive while
      // unbind() removes its registration. Unbinding comes before the notification so that
      // listeners reading the alias do not reach the dying target.
      deleteListenerId_ = target_->addListener(
        [this] {
          unbind();
          emitChange();
        },
        DELETE_ROLE);
      changeListenerId_ = target_->addListener([this] { emitChange(); }, CHANGE_ROLE);
    }
    emitChange();
  }

  // The element is the target's own, so a target using the base implementation is written under
  // its own name, not the alias's.
  ArchiveElement AttributeAlias::serialize(Archive& archive) const
  {
    return target_ ? target_->serialize(archive) : ArchiveElement();
  }

  bool AttributeAlias::deserialize(const ArchiveElement& element) { return target_ && target_->deserialize(element); }

  void AttributeAlias::eventProcess(const QByteArray& id, Torvik::BinaryData& data)
  {
    if (target_)
      target_->eventProcess(id, data);
  }

  float AttributeAlias::asFloat(bool* ok, Layer layer) const
  {
    if (target_)
      return target_->asFloat(ok, layer);
    if (ok)
      *ok = false;
    return 0.0f;
  }

  int AttributeAlias::asInt(bool* ok, Layer layer) const
  {
    if (target_)
      return target_->asInt(ok, layer);
    if (ok)
      *ok = false;
    return 0;
  }

  // Without a target this is a failure with a null string, unlike the base version, which
  // describes the object and reports success.
  QString AttributeAlias::asString(bool* ok, Layer layer) const
  {
    if (target_)
      return target_->asString(ok, layer);
    if (ok)
      *ok = false;
    return QString();
  }

  // The setters emit no change themselves; a change emitted by the target arrives through the
  // listener, so emitting here too would notify twice.
  bool AttributeAlias::set(const StyleValue& value, Layer layer) { return target_ && target_->set(value, layer); }

  bool AttributeAlias::set(const Geomi::Vector4T<float>& value, Layer layer, const QList<ValueUnit>& units)
  {
    return target_ && target_->set(value, layer, units);
  }

  bool AttributeAlias::set(const Geomi::Vector3T<float>& value, Layer layer, const QList<ValueUnit>& units)
  {
    return target_ && target_->set(value, layer, units);
  }

  bool AttributeAlias::set(const Geomi::Vector2T<float>& value, Layer layer, const QList<ValueUnit>& units)
  {
    return target_ && target_->set(value, layer, units);
  }

  bool AttributeAlias::set(const QString& value, Layer layer, ValueUnit unit)
  {
    return target_ && target_->set(value, layer, unit);
  }

  bool AttributeAlias::set(int value, Layer layer, ValueUnit unit)
  {
    return target_ && target_->set(value, layer, unit);
  }

  bool AttributeAlias::set(float value, Layer layer, ValueUnit unit)
  {
    return target_ && target_->set(value, layer, unit);
  }

  QByteArray AttributeAlias::type() const { return target_ ? target_->type() : QByteArray(); }

  bool AttributeAlias::isChanged() const { return target_ && target_->isChanged(); }

  void AttributeAlias::clearValue(Layer layer)
  {
    if (target_)
      target_->clearValue(layer);
  }

  bool AttributeAlias::handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded)
  {
    return target_ && target_->handleShorthand(value, expanded);
  }

  bool AttributeAlias::isValueDefinedOnLayer(Layer layer) const
  {
    return target_ && target_->isValueDefinedOnLayer(layer);
  }

  Attribute* AttributeAlias::attribute(const QByteArray& name) const
  {
    return target_ ? target_->attribute(name) : nullptr;
  }

  void AttributeAlias::setAsDefaults()
  {
    if (target_)
      target_->setAsDefaults();
  }
}
