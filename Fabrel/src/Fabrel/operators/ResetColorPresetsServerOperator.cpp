// Fabrel/operators/ResetColorPresetsServerOperator.cpp - colour preset reset requests.
#include <Fabrel/operators/ResetColorPresetsServerOperator.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/operators/CanvasOperatorSupport.hpp>

#include <QtCore/QString>

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <algorithm>
#include <vector>

namespace Fabrel
{
  namespace
  {
    namespace Support = CanvasOperatorSupport;

    // Replaces the list's values as the server; a list of another kind or
    // type is replaced by a new one, which is added unrecorded.
    void writeList(Tandel::ServerDocument& document, Tandel::ServerNode& root, const QByteArray& name,
                   const std::vector<Torvik::ColorPMA>& colors)
    {
      // Encoded once up front, since both ways below need the same bytes. The count travels
      // separately as the number of colours, not of bytes.
      const QByteArray bytes = Support::encodeColors(document.typeRegistry(), colors);
      const auto count = uint32_t(colors.size());
      const std::shared_ptr<Tandel::ServerAttribute> attribute = root.childAttribute(name);
      // Null both when the attribute is missing and when it is not a vector container, so either
      // case falls through to the replacement below.
      Tandel::ServerAttributeVectorContainer* list = attribute ? attribute->asVectorContainerAttribute() : nullptr;
      if (list && list->type() == Support::ColorListType)
      {
        list->setValues(bytes, count, Tandel::ServerAttribute::ServerClientId);
        return;
      }
      // The old attribute has to go first, because the new one takes the same name.
      if (attribute)
        root.removeChildAttribute(name);
      root.addChildAttribute(
        std::make_shared<Tandel::ServerAttributeVectorContainer>(&document, name, bytes, count, Support::ColorListType),
        false);
    }
  } // namespace

  ResetColorPresetsServerOperator::ResetColorPresetsServerOperator() = default;
  ResetColorPresetsServerOperator::~ResetColorPresetsServerOperator() = default;

  void ResetColorPresetsServerOperator::addedToDocument(std::shared_ptr<Tandel::ServerDocument> document)
  {
    m_document = document;
  }

  // May run many times for one root; the check keeps the operator attached once. A new root gets
  // its own attachment.
  void ResetColorPresetsServerOperator::rootNodeUpdated()
  {
    const std::shared_ptr<Tandel::ServerDocument> document = m_document.lock();
    if (!document || !document->rootNode())
      return;
    const std::shared_ptr<Tandel::ServerNodeOperator> self = shared_from_this();
    if (!document->rootNode()->hasOperator(self))
      document->rootNode()->addOperator(self);
  }

  // Covers a reset request that the root already holds when the operator arrives; later ones come
  // through childAttributeAdded directly.
  void ResetColorPresetsServerOperator::addedToNode(std::shared_ptr<Tandel::ServerNode> node)
  {
    for (const auto& [name, attribute] : node->childAttributes())
      childAttributeAdded(attribute);
  }

  // Only attaches to the request and does not look at its value, so a nonzero request found here
  // starts no reseeding by itself; valueSetSimple does that when the value is set. The search
  // through the attached operators prevents a double attachment, which would reseed twice for one
  // request.
  void ResetColorPresetsServerOperator::childAttributeAdded(std::shared_ptr<Tandel::ServerAttribute> attribute)
  {
    if (!attribute || attribute->name() != Support::ResetRequest)
      return;
    const std::shared_ptr<Tandel::ServerAttributeOperator> self = shared_from_this();
    const auto& attached = attribute->operators();
    if (std::find(attached.begin(), attached.end(), self) == attached.end())
      attribute->addOperator(self);
  }

  void ResetColorPresetsServerOperator::valueSetSimple(Tandel::ServerAttributeSimple& attribute)
  {
    if (attribute.name() != Support::ResetRequest || !attribute.valueHasBeenSet())
      return;
    // A value that yields no integer is ignored, as is 0. Setting 1 reseeds, and so does setting
    // any other nonzero number; the request is not put back to 0 here.
    const std::optional<int> request = attribute.intValue();
    if (request && *request != 0)
      reseed();
  }

  // Overwrites all three preset lists whatever they hold, so colours changed since the last
  // seeding are lost.
  void ResetColorPresetsServerOperator::reseed()
  {
    const std::shared_ptr<Tandel::ServerDocument> document = m_document.lock();
    if (!document || !document->rootNode())
      return;
    const std::shared_ptr<Tandel::ServerNode> root = document->rootNode();
    Tandel::ServerDocumentActingScope acting(*document, nullptr);
    // Read once, so the lists are written from the same set of defaults.
    const ColorPresetDefaults defaults = effectiveColorPresetDefaults();
    writeList(*document, *root, Support::AnnotationPresets, defaults.annotationPresets);
    writeList(*document, *root, Support::NoteBackgroundPresets, defaults.noteBackgroundPresets);
    // Connectors have no defaults of their own here and take the annotation colours; a change to
    // those defaults reaches both lists.
    writeList(*document, *root, Support::ConnectorPresets, defaults.annotationPresets);
  }
} // namespace Fabrel
