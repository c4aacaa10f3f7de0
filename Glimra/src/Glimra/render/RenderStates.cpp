// Glimra/render/RenderStates.cpp - constructors and the face rules of the GL state values.
#include <Glimra/render/RenderStates.hpp>

#include <initializer_list>

namespace Glimra
{
  namespace
  {
    // FACE_FRONT_AND_BACK satisfies both tests, so the setters below need no third case.
    bool touchesFront(Face face) { return face == FACE_FRONT || face == FACE_FRONT_AND_BACK; }
    bool touchesBack(Face face) { return face == FACE_BACK || face == FACE_FRONT_AND_BACK; }
  }

  BlendMode::BlendMode(Equation equation, Function source, Function destination)
    : equation(equation), sourceFunction(source), destinationFunction(destination)
  {
  }

  // A source of 0.5 with alpha 0.5 over 0.4 gives 0.5 * 0.5 + 0.4 = 0.65.
  BlendMode BlendMode::Additive() { return BlendMode(EQUATION_ADD, FUNCTION_SOURCE_ALPHA, FUNCTION_ONE); }

  BlendMode BlendMode::Subtractive()
  {
    // The destination is weighted as well: a source of 0.4 with alpha 0.5 over 0.8 gives 0.8 * 0.5
    // - 0.4 * 0.5 = 0.2.
    return BlendMode(EQUATION_REVERSE_SUBTRACT, FUNCTION_SOURCE_ALPHA, FUNCTION_ONE_MINUS_SOURCE_ALPHA);
  }

  DepthMode::DepthMode(Function function, Geomi::RangeT<float> range) : function(function), range(range) {}

  void StencilMode::setFunction(Face face, Function function, int reference, unsigned mask)
  {
    // A side the face leaves out enters the list as null and is skipped: FACE_BACK gives null,
    // then the back rules.
    for (Side* side : {touchesFront(face) ? &front : nullptr, touchesBack(face) ? &back : nullptr})
    {
      if (!side)
        continue;
      side->function = function;
      side->reference = reference;
      side->mask = mask;
    }
  }

  void StencilMode::setOperation(Face face, Operation stencilFail, Operation depthFail, Operation pass)
  {
    for (Side* side : {touchesFront(face) ? &front : nullptr, touchesBack(face) ? &back : nullptr})
    {
      if (!side)
        continue;
      // GL applies the first when the stencil test fails, the second when only the depth test
      // fails and the third when both pass.
      side->stencilFail = stencilFail;
      side->depthFail = depthFail;
      side->pass = pass;
    }
  }

  bool StencilMode::equal(const StencilMode& other) const { return front == other.front && back == other.back; }

  CullMode::CullMode(bool enabled, Face face) : enabled(enabled), face(face) {}
}
