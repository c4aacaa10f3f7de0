// Fabrel/documents/QuillonAction.hpp - a coded action: a registered 64-bit code bound
// to an action ("scheme") on a target document.
#pragma once

#include <Tandel/elements/Element.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

#include <cstdint>

namespace Fabrel
{
  /// "quillon_action", a child of the coded-action document's map. A change
  /// of any of its three values is announced by the map that holds it.
  class QuillonAction : public Tandel::Element
  {
  public:
    QuillonAction();
    ~QuillonAction() override;

    /// "open_canvas" or "open_personal_folder" (the server refuses others).
    Attrix::AttributeT<QString> scheme;
    /// The id of the target document.
    Attrix::AttributeT<QString> target;
    /// The code; the map's operations pass it as an unsigned value with the
    /// same 64 bits.
    Attrix::AttributeT<int64_t> code;

  private:
    void valueChanged();
  };
} // namespace Fabrel
