#include <Tandel/ServerActionAttributeRegistration.hpp>

#include <Tandel/ServerActionAttributeIntroduceOnlyId.hpp>
#include <Tandel/ServerActionAttributeLock.hpp>
#include <Tandel/ServerActionAttributeSimpleChange.hpp>
#include <Tandel/ServerActionAttributeSimpleIntroduce.hpp>
#include <Tandel/ServerActionAttributeUnlock.hpp>
#include <Tandel/ServerActionAttributeVectorChange.hpp>
#include <Tandel/ServerActionAttributeVectorElementChange.hpp>
#include <Tandel/ServerActionAttributeVectorElementErase.hpp>
#include <Tandel/ServerActionAttributeVectorElementInsert.hpp>
#include <Tandel/ServerActionAttributeVectorIntroduceFull.hpp>
#include <Tandel/ServerActionDocumentConnectionActive.hpp>
#include <Tandel/ServerActionDocumentEnd.hpp>
#include <Tandel/ServerNodeSyncActionFactory.hpp>

namespace Tandel
{
  void registerServerAttributeActions(ServerNodeSyncActionFactory& factory)
  {
    factory.addFactory<ServerActionAttributeSimpleIntroduce>(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE);
    factory.addFactory<ServerActionAttributeIntroduceOnlyId>(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID);
    factory.addFactory<ServerActionAttributeSimpleChange>(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    factory.addFactory<ServerActionAttributeLock>(MESSAGE_ATTRIBUTE_LOCK);
    factory.addFactory<ServerActionAttributeUnlock>(MESSAGE_ATTRIBUTE_UNLOCK);
    factory.addFactory<ServerActionAttributeVectorIntroduceFull>(MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL);
    factory.addFactory<ServerActionAttributeVectorElementInsert>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT);
    factory.addFactory<ServerActionAttributeVectorElementChange>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED);
    factory.addFactory<ServerActionAttributeVectorChange>(MESSAGE_ATTRIBUTE_VECTOR_CHANGE);
    factory.addFactory<ServerActionAttributeVectorElementErase>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED);
    factory.addFactory<ServerActionDocumentConnectionActive>(MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
    factory.addFactory<ServerActionDocumentEnd>(MESSAGE_DOCUMENT_END);
  }
} // namespace Tandel
