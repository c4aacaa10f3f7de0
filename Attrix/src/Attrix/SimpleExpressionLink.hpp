// Attrix/SimpleExpressionLink.hpp - feeds an expression from attributes and
// writes its result to another attribute.
#pragma once

#include <Attrix/Attribute.hpp>
#include <Attrix/SimpleExpression.hpp>

#include <memory>

namespace Attrix
{
  /// Connects a `SimpleExpression` to attributes: each parameter comes from an
  /// input attribute's current value or from a default number, and the result
  /// is written to the output attribute on the chosen layer whenever an input,
  /// a default, the expression or the output changes.
  ///
  /// The link keeps plain pointers to its attributes and forgets each one when
  /// it is deleted (through a delete listener). Destroying the link removes the
  /// listeners it still has. No locking: updates run on the thread that changes
  /// an input or calls a setter.
  class SimpleExpressionLink
  {
  public:
    /// The constant expression 0, no inputs, no output.
    SimpleExpressionLink();
    ~SimpleExpressionLink();
    SimpleExpressionLink(const SimpleExpressionLink&) = delete;
    SimpleExpressionLink& operator=(const SimpleExpressionLink&) = delete;

    /// Copies the expression and updates the output.
    void setExpression(const SimpleExpression& expression);
    const SimpleExpression& expression() const;
    /// Feeds parameter `param` from the attribute's current value; with no
    /// attribute, from the parameter's default. A negative index is refused.
    void setInput(SimpleExpression::Param param, Attribute* attribute);
    /// Sets the default of `param`; it is used while no attribute feeds it.
    void setDefaultInput(SimpleExpression::Param param, float value);
    /// The attribute and layer that receive results; no attribute stops writing.
    void setOutput(Attribute* attribute, Attribute::Layer layer);

  private:
    struct D;
    const std::unique_ptr<D> d;
  };
}
