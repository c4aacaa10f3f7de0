// Attrix/AttributeContainer.cpp - the container instances of the type registry,
// built once here so that every user shares one copy of their code.
#include <Attrix/AttributeContainer.hpp>

namespace Attrix
{
  template class AttributeContainerT<std::vector<int>>;
  template class AttributeContainerT<std::vector<unsigned int>>;
  template class AttributeContainerT<std::vector<float>>;
  template class AttributeContainerT<std::vector<Geomi::Vector2f>>;
  template class AttributeContainerT<std::vector<QString>>;
  template class AttributeContainer<std::vector<int>>;
  template class AttributeContainer<std::vector<unsigned int>>;
  template class AttributeContainer<std::vector<float>>;
  template class AttributeContainer<std::vector<Geomi::Vector2f>>;
  template class AttributeContainer<std::vector<QString>>;
}
