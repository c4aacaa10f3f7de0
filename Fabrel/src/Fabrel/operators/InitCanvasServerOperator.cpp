// Fabrel/operators/InitCanvasServerOperator.cpp - the repair of a canvas at each root
// update.
#include <Fabrel/operators/InitCanvasServerOperator.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/operators/CanvasOperatorSupport.hpp>

#include <QtCore/QString>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QSet>
#include <QtGui/QColor>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace Fabrel
{
  namespace
  {
    using Tandel::ServerAttribute;
    using Tandel::ServerAttributeSimple;
    using Tandel::ServerAttributeVectorContainer;
    using Tandel::ServerDocument;
    using Tandel::ServerNode;
    using NodePtr = std::shared_ptr<ServerNode>;
    namespace Support = CanvasOperatorSupport;
    namespace Wire = Wendrel::WireTypeId;

    const QByteArray AnchorType = QByteArrayLiteral("tessary_anchor");
    const QByteArray ConnectorType = QByteArrayLiteral("tessary_connector");
    const QByteArray NoteType = QByteArrayLiteral("tessary_note");
    const QByteArray DepthName = QByteArrayLiteral("depth");
    const QByteArray AnchorIdName = QByteArrayLiteral("anchor-id");
    const QByteArray TextColorName = QByteArrayLiteral("text-color");

    // Lightness above this (0..255) gets black text, at or below it white.
    constexpr int LightnessThreshold = 120;
    // Below this alpha the colour counts as fully transparent (2^-23).
    constexpr float AlphaEpsilon = 1.1920929e-7f;

    // `id` becomes the node's name, the key by which the root update looks for the child. `type`
    // matters only when the node is made: a child already present under the id is accepted
    // whatever its type.
    struct FixedChild
    {
      const char* id;
      const char* type;
    };
    // The order in which missing children are added.
    constexpr FixedChild FixedChildren[] = {
      {"browser-bookmarks", "tessary_bookmark_container"},
      {"ip-stream-bookmarks", "tessary_bookmark_container"},
      {"background", "tessary_canvas_background"},
      {"upload-folder", "tessary_folder"},
    };
    // Kept apart from the array because finding it is not the end of the work: an existing
    // container has its connectors checked, and only a missing one is made.
    constexpr FixedChild ConnectorsChild = {"connectors", "tessary_connector_container"};

    // The node is returned unattached, with a fresh UUID on every call; the caller has to add it
    // to the tree.
    NodePtr makeChild(ServerDocument& document, const FixedChild& child)
    {
      auto node = std::make_shared<ServerNode>(&document);
      node->setName(child.id);
      node->setTypeName(child.type);
      node->setGuid(Tandel::generateUuid());
      return node;
    }

    // Null stands for both a missing attribute and one that is not simple, so callers need a
    // single check. The pointer is borrowed: the local shared pointer ends here, and only the node
    // keeps the attribute alive.
    ServerAttributeSimple* simple(const ServerNode& node, const QByteArray& name)
    {
      const std::shared_ptr<ServerAttribute> attribute = node.childAttribute(name);
      return attribute ? attribute->asSimpleAttribute() : nullptr;
    }

    // ---- Connectors

    // The ids of every node of the tree, the root included.
    QSet<QByteArray> treeIds(const NodePtr& root)
    {
      QSet<QByteArray> ids;
      // Plain pointers are enough because nothing changes the tree during the walk. The order of
      // visits does not matter, since the result is a set.
      std::vector<const ServerNode*> pending{root.get()};
      while (!pending.empty())
      {
        const ServerNode* node = pending.back();
        pending.pop_back();
        ids.insert(node->name());
        for (const auto& [id, child] : node->childNodes())
          pending.push_back(child.get());
      }
      return ids;
    }

    // An end is valid when its value is set, decodes to a non-empty string and names a node
    // anywhere in the tree, not just a child of the root.
    bool isValidEnd(const ServerNode& connector, const QByteArray& name, const QSet<QByteArray>& ids)
    {
      const ServerAttributeSimple* end = simple(connector, name);
      if (!end || !end->valueHasBeenSet())
        return false;
      const std::optional<QString> target = end->stringValue();
      return target && !target->isEmpty() && ids.contains(target->toLatin1());
    }

    // A connector needs both ends: with "src" naming an existing node and "dst" naming one that is
    // gone, the whole connector is removed.
    void fixConnectors(ServerDocument& document, const NodePtr& root, const NodePtr& connectors)
    {
      // Collected first and removed afterwards, because removing a child inside the loop would
      // change the map being iterated.
      std::vector<NodePtr> broken;
      QSet<QByteArray> ids;
      bool idsBuilt = false;
      for (const auto& [id, child] : connectors->childNodes())
      {
        if (child->typeName() != ConnectorType)
          continue;
        // One walk of the tree per pass, and none for a canvas without
        // connectors.
        if (!idsBuilt)
        {
          ids = treeIds(root);
          idsBuilt = true;
        }
        if (!isValidEnd(*child, "src", ids) || !isValidEnd(*child, "dst", ids))
          broken.push_back(child);
      }
      for (const NodePtr& connector : broken)
      {
        connectors->removeChildNode(connector->name());
        // `broken` still owns the connector, so the node is alive for this call although it has
        // just left the tree.
        document.nodeDeleted(connector);
      }
    }

    // ---- Depths

    void setDepth(ServerAttributeSimple& depth, float value)
    {
      Attrix::AttributeT<float> holder(nullptr, DepthName, value);
      depth.setValueFromAttr(holder, ServerAttribute::ServerClientId);
    }

    // The attribute pointer is borrowed from the sibling. It stays usable through the pass because
    // only values are written there and no attribute is removed.
    struct Depth
    {
      ServerAttributeSimple* attribute;
      float value;
      // The place among the siblings, which orders equal depths.
      size_t order;
    };

    // Orders the depths of one group of siblings (see `fixDepth`).
    void fixSiblingDepths(const ServerNode& parent)
    {
      // Brings the siblings to finite depths that start at 1 or more and lie at least 0.5 apart,
      // keeping their order. Children without a depth, or with one that was never set, are left
      // out.
      std::vector<Depth> depths;
      for (const auto& [id, child] : parent.childNodes())
      {
        ServerAttributeSimple* depth = simple(*child, DepthName);
        if (!depth || !depth->valueHasBeenSet())
          continue;
        // Writing a float into a depth of another type would throw out of
        // the whole repair: such a depth takes no part.
        if (depth->type() != Wire::Float || depth->serializedValue().size() < int(sizeof(float)))
        {
          Torvik::Trace::warning("InitCanvasServerOperator::fixDepth # depth of %s has type %u, not float; skipped",
                                 child->name().constData(), depth->type());
          continue;
        }
        float value = 0.0f;
        std::memcpy(&value, depth->serializedValue().constData(), sizeof value);
        depths.push_back({depth, value, depths.size()});
      }
      // Equal depths keep their id order (the place breaks ties, since
      // std::stable_sort's temporary buffer is flagged as deprecated by
      // clang). NaN has no place among the numbers; it goes last, so the
      // usable depths keep their values.
      std::sort(depths.begin(), depths.end(), [](const Depth& a, const Depth& b) {
        // When exactly one side is NaN, the other goes first; two NaNs fall through to the place.
        // A bare `<` on the values would not be a valid ordering for std::sort once a NaN is
        // present. Infinities need no special case: they sort to the two ends of the numbers.
        if (std::isnan(a.value) != std::isnan(b.value))
          return !std::isnan(a.value);
        if (!std::isnan(a.value) && a.value != b.value)
          return a.value < b.value;
        return a.order < b.order;
      });
      float previous = 0.0f;
      bool first = true;
      // For example 5, 5, 5.2, 9 become 5, 6, 7, 9: the second 5 is below 5.5 and moves to 6, 5.2
      // is below 6.5 and moves to 7, and 9 is far enough from 7 to stay. A low start pushes the
      // rest up: 0.5, 3 become 10, 11.
      for (const Depth& entry : depths)
      {
        // Infinite depths are replaced just like NaN: a negative infinity sorts first and becomes
        // 10, a positive one becomes one more than its predecessor.
        const bool unusable = !std::isfinite(entry.value);
        float wanted = entry.value;
        if (first && (unusable || entry.value < 1.0f))
          wanted = 10.0f;
        else if (!first && (unusable || entry.value < previous + 0.5f))
          wanted = previous + 1.0f;
        // NaN differs from every value, so it is always written.
        if (wanted != entry.value)
          setDepth(*entry.attribute, wanted);
        // Carries the new depth rather than the old one, so that a raised sibling also pushes up
        // those after it.
        previous = wanted;
        first = false;
      }
    }

    // Every group of siblings in the tree, each group after the subtrees of
    // its members, children in id order; without recursion, so a deep tree
    // cannot exhaust the stack.
    void fixDepth(const NodePtr& root)
    {
      // A frame is met twice: first with `expanded` false, when its children are pushed, and again
      // once all of them have been handled, when their depths are put in order.
      struct Frame
      {
        const ServerNode* node;
        bool expanded;
      };
      std::vector<Frame> stack{{root.get(), false}};
      while (!stack.empty())
      {
        // A reference into the vector, valid only until the next push or pop. That is why the node
        // pointer is copied out of it before the stack changes in either branch.
        Frame& top = stack.back();
        if (top.expanded)
        {
          const ServerNode* node = top.node;
          stack.pop_back();
          fixSiblingDepths(*node);
          continue;
        }
        top.expanded = true;
        const ServerNode* node = top.node;
        const auto& children = node->childNodes();
        // Pushed in reverse so that the first child ends up on top of the stack and is handled
        // first.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back({it->second.get(), false});
      }
    }

    // ---- Anchors

    std::shared_ptr<ServerAttributeSimple> newAnchorId(ServerDocument& document)
    {
      // The holder's int64_t fixes the wire type of the new attribute, which must be Int64 to pass
      // the type check in `findAndFixAnchorIds`.
      Attrix::AttributeT<int64_t> holder(nullptr, AnchorIdName, Attrix::Node::generateId());
      return ServerAttributeSimple::createAttr(&document, AnchorIdName, holder);
    }

    // Gives every anchor directly under the root an Int64 id, replaces repeated ids where it can,
    // and returns the encoded ids. `fixAnchors` takes that set as the truth when it corrects the
    // root's list.
    std::set<QByteArray> findAndFixAnchorIds(const NodePtr& root, ServerDocument& document)
    {
      std::set<QByteArray> values;
      for (const auto& [id, anchor] : root->childNodes())
      {
        if (anchor->typeName() != AnchorType)
          continue;
        std::shared_ptr<ServerAttribute> attribute = anchor->childAttribute(AnchorIdName);
        ServerAttributeSimple* anchorId = attribute ? attribute->asSimpleAttribute() : nullptr;
        // An Int64 id that was never set counts as missing. An attribute that is not simple or has
        // another type goes to the next branch, where it is removed before a new one is added
        // under the same name.
        if (!attribute || (anchorId && anchorId->type() == Wire::Int64 && !anchorId->valueHasBeenSet()))
        {
          Torvik::Trace::warning("InitCanvasServerOperator::fixAnchors # found broken anchor without an id, fixing");
          auto made = newAnchorId(document);
          anchor->addChildAttribute(made, false);
          anchorId = made.get();
        }
        else if (!anchorId || anchorId->type() != Wire::Int64)
        {
          Torvik::Trace::warning("InitCanvasServerOperator::fixAnchors # corrupted anchor, wrong anchor-id type (%u), "
                                 "fixing",
                                 attribute->type());
          anchor->removeChildAttribute(AnchorIdName);
          auto made = newAnchorId(document);
          anchor->addChildAttribute(made, false);
          anchorId = made.get();
        }
        // Ids are compared in their encoded form. The first anchor in child order keeps a shared
        // id and later ones get a new one: of the ids 7, 7, 9 only the second changes.
        if (values.count(anchorId->serializedValue()))
        {
          Torvik::Trace::warning("InitCanvasServerOperator::fixAnchors # found duplicate anchor-id, fixing");
          Attrix::AttributeT<int64_t> holder(nullptr, AnchorIdName, 0);
          // Repeats because a generated id could itself match one that was already collected.
          while (values.count(anchorId->serializedValue()))
          {
            // Comparing the bytes before and after the write is how a refused write is noticed
            // here; without it the loop could spin forever on a locked id.
            const QByteArray before = anchorId->serializedValue();
            holder.setValue(Attrix::Node::generateId(), Attrix::Attribute::USER);
            anchorId->setValueFromAttr(holder, ServerAttribute::ServerClientId);
            if (anchorId->serializedValue() != before)
              continue;
            // Refused: a client holds the id's lock. Writing again would be
            // refused forever; the next root update tries again.
            Torvik::Trace::warning("InitCanvasServerOperator::fixAnchors # anchor-id of %s is locked, left for a "
                                   "later update",
                                   anchor->name().constData());
            break;
          }
        }
        // For a duplicate left in place by a lock this insert changes nothing, so the set, and
        // with it the root's list, holds that id once for both anchors.
        values.insert(anchorId->serializedValue());
      }
      return values;
    }

    // Makes the root's list hold each anchor's id exactly once while keeping the order it already
    // has. With the list 5, 8, 5, 3 and anchors 3, 5, 9, the 8 and the second 5 are dropped and 9
    // is appended, giving 5, 3, 9.
    void fixAnchors(const NodePtr& root, ServerDocument& document)
    {
      std::set<QByteArray> values = findAndFixAnchorIds(root, document);
      std::shared_ptr<ServerAttribute> attribute = root->childAttribute(Support::AnchorIds);
      // A canvas with neither anchors nor a list stays as it is; no empty list is made for it.
      if (!attribute && values.empty())
        return;
      ServerAttributeVectorContainer* list = attribute ? attribute->asVectorContainerAttribute() : nullptr;
      if (!list || list->type() != Support::AnchorIdsType)
      {
        Torvik::Trace::warning("InitCanvasServerOperator::fixAnchors # anchor-ids is missing, rebuilding");
        if (attribute)
          root->removeChildAttribute(Support::AnchorIds);
        // The new container starts empty, so the first loop below finds nothing to keep and the
        // second one appends every id.
        auto made =
          std::make_shared<ServerAttributeVectorContainer>(&document, Support::AnchorIds, Support::AnchorIdsType);
        root->addChildAttribute(made, false);
        list = made.get();
      }
      QByteArray bytes;
      uint32_t count = 0;
      for (uint32_t i = 0; i < list->size(); ++i)
      {
        const QByteArray element = list->at(i);
        const auto found = values.find(element);
        if (found == values.end())
        {
          Torvik::Trace::warning("InitCanvasServerOperator::fixAnchors # anchor-ids contains an extra id, removing");
          continue;
        }
        bytes += element;
        ++count;
        // Erasing a matched id does two jobs: a repetition of it further on counts as extra, and
        // what remains after the loop is exactly what the list lacks.
        values.erase(found);
      }
      // The missing ids are appended in the set's order, which compares encoded bytes and need not
      // be numeric order.
      for (const QByteArray& value : values)
      {
        Torvik::Trace::warning("InitCanvasServerOperator::fixAnchors # anchor-ids is missing an id, adding");
        bytes += value;
        ++count;
      }
      // A list that is already right is not written again, so a root update on an intact canvas
      // causes no change here.
      if (count != list->size() || bytes != list->values())
        list->setValues(bytes, count, ServerAttribute::ServerClientId);
    }

    // ---- Colour presets

    void addColorList(const NodePtr& root, ServerDocument& document, const QByteArray& name,
                      const std::vector<Torvik::ColorPMA>& colors)
    {
      // An attribute of this name is kept whatever it contains, even an empty list, so presets
      // that were edited survive later root updates.
      if (root->childAttribute(name))
        return;
      const QByteArray bytes = Support::encodeColors(document.typeRegistry(), colors);
      root->addChildAttribute(std::make_shared<ServerAttributeVectorContainer>(
                                &document, name, bytes, uint32_t(colors.size()), Support::ColorListType),
                              false);
    }

    void setColorPresets(const NodePtr& root, ServerDocument& document)
    {
      const ColorPresetDefaults defaults = effectiveColorPresetDefaults();
      addColorList(root, document, Support::AnnotationPresets, defaults.annotationPresets);
      addColorList(root, document, Support::NoteBackgroundPresets, defaults.noteBackgroundPresets);
      // Note text colours have no defaults: the attribute is created with zero elements so that it
      // exists. Connectors, next, start with the same colours as annotations.
      addColorList(root, document, Support::NoteTextPresets, {});
      addColorList(root, document, Support::ConnectorPresets, defaults.annotationPresets);
      if (!root->childAttribute(Support::ResetRequest))
        root->setAttributeValue<int>(Support::ResetRequest, 0);
    }

    // ---- Note text colours

    // The note's background as a straight-alpha colour: opaque white when it
    // has none or it does not decode.
    Torvik::Color backgroundOf(const ServerNode& note)
    {
      const ServerAttributeSimple* background = simple(note, "background-color");
      if (!background || !background->valueHasBeenSet())
        return Torvik::Color("#ffffff");
      // A decoding failure has to stay inside this function: if it escaped, it would end the
      // repair before the queued children are added to the root.
      try
      {
        if (background->type() == Wire::ColorPMA)
        {
          Attrix::AttributeT<Torvik::ColorPMA> holder(nullptr, "background-color", Torvik::ColorPMA());
          background->valueToAttr(holder);
          const Torvik::ColorPMA c = holder.value();
          return Torvik::Color(c.red(), c.green(), c.blue(), c.alpha());
        }
        // Whatever is not ColorPMA is tried as a plain colour; if that throws, the handler below
        // turns it into white.
        Attrix::AttributeT<Torvik::Color> holder(nullptr, "background-color", Torvik::Color());
        background->valueToAttr(holder);
        return holder.value();
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::warning("InitCanvasServerOperator::findAndAddTextColorToNote # background of %s: %s",
                               note.name().constData(), e.what());
        return Torvik::Color("#ffffff");
      }
    }

    // Picks black or white text by the background's lightness. This happens once per note: the
    // caller skips notes that already have a text colour, so a later change of the background does
    // not alter it here.
    void addMissingNoteTextColor(ServerDocument& document, ServerNode& note)
    {
      Torvik::Color color = backgroundOf(note);
      // Through the alpha-weighted form and back: a fully transparent
      // background counts as black.
      const float a = color.alpha();
      // With alpha 0 each component becomes c * 0 = 0, so a transparent white note is judged as
      // black and gets white text. With alpha 0.5 the component 1 goes to 0.5 and back to 1. The
      // test also avoids dividing by zero.
      const auto roundTrip = [a](float c) { return std::fabs(a) > AlphaEpsilon ? c * a / a : c * a; };
      color = Torvik::Color(roundTrip(color.red()), roundTrip(color.green()), roundTrip(color.blue()), a);
      // Lightness is the mean of the largest and smallest channel, not perceived brightness, and
      // it ignores alpha. Pure blue (0, 0, 255) comes to about 127 and gets black text, while a
      // grey of 120 gets white.
      const bool light = color.toQColor().lightness() > LightnessThreshold;
      Attrix::AttributeT<Torvik::Color> text(nullptr, TextColorName, Torvik::Color(light ? "black" : "white"));
      Attrix::AttributeT<bool> automatic(nullptr, "auto-text-color", false);
      note.addChildAttribute(ServerAttributeSimple::createAttr(&document, TextColorName, text), false);
      note.addChildAttribute(ServerAttributeSimple::createAttr(&document, "auto-text-color", automatic), false);
    }

    // Looks only at direct children of the root. Adding attributes to a note leaves the root's
    // child map untouched, so doing it inside the loop is fine.
    void findAndAddTextColorToNote(const NodePtr& root, ServerDocument& document)
    {
      for (const auto& [id, child] : root->childNodes())
        if (child->typeName() == NoteType && !child->childAttribute(TextColorName))
          addMissingNoteTextColor(document, *child);
    }
  } // namespace

  InitCanvasServerOperator::InitCanvasServerOperator() = default;
  InitCanvasServerOperator::~InitCanvasServerOperator() = default;

  void InitCanvasServerOperator::addedToDocument(std::shared_ptr<Tandel::ServerDocument> document)
  {
    m_document = document;
  }

  // Runs the whole repair at every root update, so each step must leave a sound canvas unchanged.
  // It does nothing once the document is gone or while it has no root.
  void InitCanvasServerOperator::rootNodeUpdated()
  {
    const std::shared_ptr<ServerDocument> document = m_document.lock();
    if (!document)
      return;
    const NodePtr root = document->rootNode();
    if (!root)
      return;
    // Every change below is the server's own; the acting connection comes
    // back on every way out.
    Tandel::ServerDocumentActingScope acting(*document, nullptr);

    // Missing children wait here, in table order with the connector container last, until the
    // repairs are done.
    std::vector<NodePtr> queued;
    for (const FixedChild& child : FixedChildren)
    {
      if (root->childNode(child.id))
        continue;
      NodePtr node = makeChild(*document, child);
      // Only the upload folder carries an extra attribute, set before the node joins the tree so
      // that it arrives complete.
      if (node->name() == "upload-folder")
        node->setAttributeValue<QString>("folder-name", QStringLiteral("Upload folder"));
      queued.push_back(std::move(node));
    }
    // Runs before the depths are ordered, so removed connectors no longer take a place among their
    // siblings.
    if (const NodePtr connectors = root->childNode(ConnectorsChild.id))
      fixConnectors(*document, root, connectors);
    else
      queued.push_back(makeChild(*document, ConnectorsChild));

    fixDepth(root);
    fixAnchors(root, *document);
    setColorPresets(root, *document);
    findAndAddTextColorToNote(root, *document);

    // Added last, so the repairs above never see them.
    for (NodePtr& node : queued)
      root->addChildNode(std::move(node), true);
  }
} // namespace Fabrel
