// Attrix/AttributeVectorContainer.cpp - the event list of vector containers and
// the instances the engine and the data model use.
#include <Attrix/AttributeVectorContainer.hpp>

namespace Attrix
{
  AttributeContainerBase::AttributeContainerBase() = default;

  AttributeContainerBase::AttributeContainerBase(Node* host, const QByteArray& name) : Attribute(host, name) {}

  AttributeContainerBase::~AttributeContainerBase()
  {
    // A class derived without calling sendDeleted still tells the listeners.
    sendDeleted();
  }

  void AttributeContainerBase::sendDeleted()
  {
    if (deletedSent_)
      return;
    deletedSent_ = true;
    events_.send(AttributeEvent::CONTAINER_DELETED, 0);
  }

  template class AttributeVectorContainer<int>;
  template class AttributeVectorContainer<int64_t>;
  template class AttributeVectorContainer<float>;
  template class AttributeVectorContainer<Geomi::Vector2f>;
  template class AttributeVectorContainer<Torvik::ColorPMA>;
}
