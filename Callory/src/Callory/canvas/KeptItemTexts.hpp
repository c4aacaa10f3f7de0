// Callory/canvas/KeptItemTexts.hpp - the JSON text of each canvas element that
// a canvas model listed, kept with the element until it changes, so that a
// list after a change writes only the elements that changed and joins the
// kept texts of all the others.
//
// An element's text is the compact JSON of appendCanvasElementJson, without
// or with its "annotations": nothing in it depends on who asks (the
// serializer reads no user, right or connection state), so one text serves
// every caller of the model; which elements a caller sees stays the list's
// business. A text is dropped when anything it is made of changes, as the
// object model reports it at once on the main thread:
//  - a value of any of the element's own attributes (sizes and locations
//    through their components, vector attributes through their events, an
//    asset reference through its hash, which is the attribute's value);
//  - a child attribute or element added to or removed from the element
//    (the annotations it names), and a value of any attribute of one of its
//    annotation children;
//  - the element's host ("parent_id"): a move;
//  - for a text that gives an anchor's index, the canvas's "anchor-ids".
// A deleted element takes its texts with it, and a text is found only for
// the very element it was made of (its node id is checked), so
// the memory follows the live elements: at most two texts per element. A text
// that reads the clock (a playing video) is never kept; the caller decides.
//
// Beside its texts an element may keep the list of its child elements, in
// their order, which the list's walk takes instead of looking at every child
// attribute; it is dropped when a child is added or removed (children are
// named before they are attached, so an attached child keeps its place).
// Main thread, like the replica; no lock.
#pragma once

#include <QtCore/QByteArray>

#include <memory>
#include <vector>

namespace Fabrel
{
  class CanvasElement;
  class SharedCanvas;
} // namespace Fabrel

namespace Tandel
{
  class Element;
}

namespace Callory
{
  class KeptItemTexts
  {
  public:
    KeptItemTexts();
    /// Stops watching every element it kept a text of.
    ~KeptItemTexts();
    KeptItemTexts(const KeptItemTexts&) = delete;
    KeptItemTexts& operator=(const KeptItemTexts&) = delete;

    /// The text kept for `element` in the form `withAnnotations`; null when
    /// none is kept or it went stale. Valid until the next change of the
    /// replica or call of `keep`.
    [[nodiscard]] const QByteArray* find(const Fabrel::CanvasElement& element, bool withAnnotations) const;
    /// Keeps `text` as the current text of `element` in the form
    /// `withAnnotations`, and watches what it depends on from now on.
    /// `anchorOrder` is the canvas whose "anchor-ids" the text read (an
    /// anchor's index), else null.
    void keep(Fabrel::CanvasElement& element, bool withAnnotations, QByteArray text, Fabrel::SharedCanvas* anchorOrder);

    /// Whether texts of `element` are kept (current or not): its changes
    /// are watched.
    [[nodiscard]] bool watches(const Fabrel::CanvasElement& element) const;
    /// The child elements of `element` in their order, as kept since its
    /// children last changed; null when none are kept.
    [[nodiscard]] const std::vector<Tandel::Element*>* childElements(const Fabrel::CanvasElement& element) const;
    /// Keeps `children` as the child elements of `element`, an element with
    /// a kept text (else nothing is kept), and returns the kept list (valid
    /// until the next change of the replica).
    const std::vector<Tandel::Element*>* keepChildElements(const Fabrel::CanvasElement& element,
                                                           std::vector<Tandel::Element*> children);

    /// The number of texts kept and current.
    [[nodiscard]] int count() const;
    /// Their bytes, added up.
    [[nodiscard]] qsizetype bytes() const;
    /// The number of elements watched (with or without a current text).
    [[nodiscard]] int watchedCount() const;

  private:
    struct D;
    const std::unique_ptr<D> d;
  };
} // namespace Callory
