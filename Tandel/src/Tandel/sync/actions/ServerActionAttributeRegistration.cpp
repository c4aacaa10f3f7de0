/*
 * Ties message types to the server action classes that carry them out, by filling the factory it
 * is handed. It keeps no state of its own, so a factory passed here gains the whole group in one
 * call.
 */
#include <Tandel/sync/actions/ServerActionAttributeRegistration.hpp>

#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/actions/ServerActionAttributeIntroduceOnlyId.hpp>
#include <Tandel/sync/actions/ServerActionAttributeLock.hpp>
#include <Tandel/sync/actions/ServerActionAttributeSimpleChange.hpp>
#include <Tandel/sync/actions/ServerActionAttributeSimpleIntroduce.hpp>
#include <Tandel/sync/actions/ServerActionAttributeUnlock.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorChange.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorElementChange.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorElementErase.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorElementInsert.hpp>
#include <Tandel/sync/actions/ServerActionAttributeVectorIntroduceFull.hpp>
#include <Tandel/sync/actions/ServerActionDocumentConnectionActive.hpp>
#include <Tandel/sync/actions/ServerActionDocumentEnd.hpp>

namespace Tandel
{
  void registerServerAttributeActions(ServerNodeSyncActionFactory& factory)
  {
    factory.addFactory<ServerActionAttributeSimpleIntroduce>(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE);
    // Takes simple and vector types alike: a missing attribute becomes a simple one when its type
    // id is below the first vector type, otherwise a vector container.
    factory.addFactory<ServerActionAttributeIntroduceOnlyId>(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID);
    // Names its attribute by read id alone, so an introduce must have bound that id first; an
    // unknown id is logged and dropped, or throws inside a validated transaction.
    factory.addFactory<ServerActionAttributeSimpleChange>(MESSAGE_ATTRIBUTE_SIMPLE_CHANGE);
    // While one connection holds the lock, validation refuses simple changes from the others.
    factory.addFactory<ServerActionAttributeLock>(MESSAGE_ATTRIBUTE_LOCK);
    factory.addFactory<ServerActionAttributeUnlock>(MESSAGE_ATTRIBUTE_UNLOCK);
    factory.addFactory<ServerActionAttributeVectorIntroduceFull>(MESSAGE_ATTRIBUTE_VECTOR_INTRODUCE_FULL);
    factory.addFactory<ServerActionAttributeVectorElementInsert>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_INSERT);
    factory.addFactory<ServerActionAttributeVectorElementChange>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_CHANGED);
    factory.addFactory<ServerActionAttributeVectorChange>(MESSAGE_ATTRIBUTE_VECTOR_CHANGE);
    factory.addFactory<ServerActionAttributeVectorElementErase>(MESSAGE_ATTRIBUTE_VECTOR_ELEMENT_ERASED);
    // The last two entries concern the document connection, not an attribute.
    factory.addFactory<ServerActionDocumentConnectionActive>(MESSAGE_DOCUMENT_CONNECTION_ACTIVE);
    factory.addFactory<ServerActionDocumentEnd>(MESSAGE_DOCUMENT_END);
  }
} // namespace Tandel
