// Attrix/SimpleExpression.hpp - a small float expression over constants and
// numbered parameters, held as a postfix program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QByteArray;

namespace Attrix
{
  /// An arithmetic expression with + - * / over float constants and parameters.
  ///
  /// It is built incrementally: start from a constant and combine the whole
  /// expression with one more operand at a time (`replace`); constants are
  /// folded and a few algebraic identities simplified on the way.
  ///
  /// Evaluation and the text form use a stack of at most `kMaxStackDepth`
  /// entries; a program nested deeper (possible only by combining whole
  /// expressions) is refused by both with an error logged.
  class SimpleExpression
  {
  public:
    /// Item tags; the operator tags also name the operation of `replace`.
    enum Tag : int32_t
    {
      TAG_ADD = 0,
      TAG_SUB = 1,
      TAG_MUL = 2,
      TAG_DIV = 3,
      TAG_CONST = 4,
      TAG_PARAM = 5,
    };

    /// Names parameter `index` (0 and up).
    class Param
    {
    public:
      explicit Param(int32_t index) : index_(index) {}
      int32_t index() const { return index_; }

    private:
      int32_t index_;
    };

    /// The deepest stack that evaluate and toString accept.
    static constexpr int kMaxStackDepth = 200;

    /// The program with the single constant `value`.
    explicit SimpleExpression(float value);
    SimpleExpression(const SimpleExpression& other);
    /// Leaves `other` without data: it may then only be destroyed or assigned.
    SimpleExpression(SimpleExpression&& other) noexcept;
    SimpleExpression& operator=(const SimpleExpression& other);
    /// Exchanges the two expressions.
    SimpleExpression& operator=(SimpleExpression&& other) noexcept;
    ~SimpleExpression();

    /// The result on the parameter values. Returns 0 with an error logged when
    /// fewer than `paramCount()` values are given or the program is too deep.
    float evaluate(const float* values, size_t count) const;
    float evaluate(const std::vector<float>& values) const;
    /// True when the program is exactly one constant.
    bool isConstant() const;
    /// Number of parameter values that `evaluate` requires.
    int32_t paramCount() const;

    /// The expression becomes (expression `op` value).
    void replace(Tag op, float value);
    /// The expression becomes (expression `op` parameter).
    void replace(Tag op, Param param);
    /// The expression becomes (expression `op` other).
    void replace(Tag op, const SimpleExpression& other);

    /// The infix text, every operation in parentheses: "((1 + param0) * 2)".
    /// Empty, with an error logged, for a program nested too deep.
    QByteArray toString() const;

    /// Same program, constants equal within a relative 1e-5; `paramCount` is
    /// not compared.
    bool operator==(const SimpleExpression& other) const;
    bool operator!=(const SimpleExpression& other) const { return !(*this == other); }

  private:
    struct D;
    std::unique_ptr<D> d;
  };
}
