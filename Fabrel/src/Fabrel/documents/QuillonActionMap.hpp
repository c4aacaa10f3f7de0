// Fabrel/documents/QuillonActionMap.hpp - the root of the coded-action document
// ("quillon-action"): one action per code, found by code or by scheme and
// target, and replaced through one node transaction.
#pragma once

#include <Tandel/elements/Element.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Async
{
  template <typename T>
  class Future;
  struct Unit;
} // namespace Async

namespace Tandel
{
  class ElementFactory;
}

namespace Fabrel
{
  class QuillonAction;

  /// "quillon_action_map". Used on the thread that owns its client document.
  class QuillonActionMap : public Tandel::Element
  {
  public:
    QuillonActionMap();
    ~QuillonActionMap() override;

    /// "quillon-action".
    static QByteArray documentType();
    /// One factory for the document type, built on the first call (safe from
    /// any thread) and shared afterwards: "quillon_action" and
    /// "quillon_action_map" besides the engine's own types.
    static std::shared_ptr<Tandel::ElementFactory> elementFactory();

    /// The first action in child order whose scheme is `scheme` and whose
    /// target is `target` read as Latin-1; null when none. After removals the
    /// child order is not the order of creation: a removed child's place
    /// goes to the last child.
    [[nodiscard]] QuillonAction* findQuillonAction(const QString& scheme, const QByteArray& target) const;
    /// The first action in child order that holds the code; null when none.
    [[nodiscard]] QuillonAction* findQuillonActionByCode(uint64_t code) const;

    /// Replaces the holder of the code and the holder of the scheme and
    /// target (at most two actions, one if they are the same) by one new
    /// action, in one committed transaction. The future completes when the
    /// server has answered: it fails with the server's refusal (missing
    /// field, invalid scheme, target not found, code in use, permission
    /// denied), or at once with "Connection lost" when the map is in no open
    /// client document; then nothing changes.
    Async::Future<Async::Unit> setQuillonAction(const QString& scheme, const QByteArray& target, uint64_t code);

    /// Raised with the action when an action is added to the map, removed
    /// from it, or one of its values changes, locally or from the server.
    Attrix::Event<QuillonAction*> actionsChanged;

  protected:
    void attributeAdded(Attrix::Attribute* attribute) override;
    void attributeRemoved(Attrix::Attribute* attribute) override;
  };
} // namespace Fabrel
