// Fabrel/operators/AutoPinServerDocumentOperator.hpp - pins the items of a canvas once
// it has been left alone for a configured time.
#pragma once

#include <Tandel/documents/ServerAttributeOperator.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerNodeOperator.hpp>

#include <memory>

namespace Tandel
{
  class ServerAttribute;
  class ServerAttributeSimple;
  class ServerDocument;
  class ServerNode;
}

namespace Fabrel
{
  /// Follows every node of the canvas tree and its "location", "scale",
  /// "size" and "pinned" attributes. Each change of those, and each new node,
  /// restarts a single-shot timer of the delay; when it fires, every
  /// pinnable item whose type declares a boolean "pinned" is pinned. The
  /// pass's own writes do not restart the timer. Main thread only (the timer
  /// is made and fires there).
  class AutoPinServerDocumentOperator : public Tandel::ServerDocumentOperator,
                                        public Tandel::ServerNodeOperator,
                                        public Tandel::ServerAttributeOperator,
                                        public std::enable_shared_from_this<AutoPinServerDocumentOperator>
  {
  public:
    explicit AutoPinServerDocumentOperator(float delaySeconds);
    ~AutoPinServerDocumentOperator() override;

    /// The delay of the next start; a running timer keeps its interval.
    void setTimeout(float delaySeconds);
    /// The delay in seconds.
    [[nodiscard]] float delaySeconds() const;
    /// The timer's interval in milliseconds (-1 before the first root
    /// update) and whether it runs.
    [[nodiscard]] int timerIntervalMs() const;
    [[nodiscard]] bool isTimerActive() const;

    // Tandel::ServerDocumentOperator
    void addedToDocument(std::shared_ptr<Tandel::ServerDocument> document) override;
    void rootNodeUpdated() override;
    // The document's child-added hook stays as the base has it; the node
    // operator's hook of that name below would otherwise hide it.
    using Tandel::ServerDocumentOperator::childNodeAdded;

    // Tandel::ServerNodeOperator
    void addedToNode(std::shared_ptr<Tandel::ServerNode> node) override;
    void childAttributeAdded(std::shared_ptr<Tandel::ServerAttribute> attribute) override;
    void childNodeAdded(std::shared_ptr<Tandel::ServerNode> child) override;

    // Tandel::ServerAttributeOperator
    void valueSetSimple(Tandel::ServerAttributeSimple& attribute) override;

  private:
    /// Restarts the timer unless a pin pass runs.
    void touched();
    /// The pin pass.
    void timeout();
    void startTimer();

    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
