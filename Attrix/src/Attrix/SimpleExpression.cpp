/*
 * Builds a float expression as a flat postfix program and runs it on a small stack. A `replace`
 * with a single operand goes through `D::combine`, which folds and simplifies before appending; a
 * longer program is appended whole unless an identity with 0 or 1 applies. Both paths maintain the
 * stack depth beside the program, and `evaluate` and `toString` rely on it to refuse a program
 * before walking it. Move construction leaves its source with null data, which the methods test
 * for.
 */
#include <Attrix/SimpleExpression.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/NumberText.hpp>

#include <QtCore/QByteArray>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace Attrix
{
  namespace
  {
    // One program item: a tag and a 32-bit payload (a float for constants, the
    // index for parameters, unused for operators).
    struct Item
    {
      SimpleExpression::Tag tag;
      uint32_t payload;

      static Item constant(float value) { return {SimpleExpression::TAG_CONST, std::bit_cast<uint32_t>(value)}; }
      static Item parameter(int32_t index) { return {SimpleExpression::TAG_PARAM, std::bit_cast<uint32_t>(index)}; }
      static Item operation(SimpleExpression::Tag op) { return {op, 0}; }

      float value() const { return std::bit_cast<float>(payload); }
      int32_t index() const { return std::bit_cast<int32_t>(payload); }
      bool isConstant() const { return tag == SimpleExpression::TAG_CONST; }
      bool isParameter() const { return tag == SimpleExpression::TAG_PARAM; }
    };

    // Constants are equal within a relative tolerance of 1e-5, so 0 equals only 0.
    bool operator==(const Item& a, const Item& b)
    {
      if (a.tag != b.tag)
      {
        return false;
      }
      if (a.isConstant())
      {
        const float x = a.value();
        const float y = b.value();
        // The first test covers equal infinities, whose difference is NaN. Otherwise 100000 and
        // 100001 match, as 1 * 100000 <= 100000, while NaN matches nothing, not even itself.
        return x == y || std::fabs(x - y) * 100000.0f <= std::min(std::fabs(x), std::fabs(y));
      }
      if (a.isParameter())
      {
        return a.index() == b.index();
      }
      return true;
    }

    float apply(SimpleExpression::Tag op, float a, float b)
    {
      switch (op)
      {
      case SimpleExpression::TAG_ADD:
        return a + b;
      case SimpleExpression::TAG_SUB:
        return a - b;
      case SimpleExpression::TAG_MUL:
        return a * b;
      case SimpleExpression::TAG_DIV:
        return a / b;
      case SimpleExpression::TAG_CONST:
      case SimpleExpression::TAG_PARAM:
        break;
      }
      return 0.0f;
    }

    bool isOperator(SimpleExpression::Tag tag)
    {
      // Relies on the four operator tags being contiguous from 0 to 3; `operatorChar` indexes its
      // table by the same numbers.
      return tag >= SimpleExpression::TAG_ADD && tag <= SimpleExpression::TAG_DIV;
    }

    char operatorChar(SimpleExpression::Tag op)
    {
      static const char kChars[] = {'+', '-', '*', '/'};
      return kChars[op];
    }

    QByteArray formatNumber(float value) { return QByteArray::fromStdString(Torvik::NumberText::general(value)); }

    const Item kZero = Item::constant(0.0f);
    const Item kOne = Item::constant(1.0f);
  }

  // For `((1 + param0) * 2)` the program is 1, param0, ADD, 2, MUL, with `paramCount` 1 and
  // `stackDepth` 2.
  struct SimpleExpression::D
  {
    // Whether the program is the single item `item`.
    bool isSingle(const Item& item) const { return program.size() == 1 && program[0] == item; }

    // Combines the program with one operand item.
    void combine(Tag op, const Item& operand);

    // The postfix program, evaluated from first to last item.
    std::vector<Item> program;
    // Parameter values that evaluate requires.
    int32_t paramCount = 0;
    // Stack entries the program needs; kept up to date by every change, so that
    // a program too deep is refused before it is walked.
    int32_t stackDepth = 1;
  };

  // Appends `operand` and `op` unless a shortcut applies. The order matters: two constants are
  // folded first, so the later tests on a single-item program have a parameter on at least one
  // side.
  void SimpleExpression::D::combine(Tag op, const Item& operand)
  {
    if (operand.isParameter())
    {
      // Values are looked up by position, so using only parameter 2 still requires three values.
      paramCount = std::max(paramCount, operand.index() + 1);
    }
    const bool single = program.size() == 1;
    // Only a program of one constant folds: 2 times 3 becomes 6, but `((param0 + 1) + 2)` keeps
    // both constants.
    if (operand.isConstant() && single && program[0].isConstant())
    {
      program[0] = Item::constant(apply(op, program[0].value(), operand.value()));
      return;
    }
    if (op == TAG_ADD && isSingle(kZero))
    {
      program = {operand};
      stackDepth = 1;
      return;
    }
    if ((op == TAG_ADD || op == TAG_SUB) && operand == kZero)
    {
      return;
    }
    if (op == TAG_MUL && operand == kZero)
    {
      if (program.size() >= 2 && program[1].isParameter())
      {
        --paramCount;
      }
      program = {kZero};
      stackDepth = 1;
      return;
    }
    // The comparison is tolerant, so a factor such as 1.000005 is dropped as well.
    if (op == TAG_MUL && operand == kOne)
    {
      return;
    }
    if (op == TAG_MUL && isSingle(kZero))
    {
      if (operand.isParameter())
      {
        --paramCount;
      }
      return;
    }
    if (op == TAG_MUL && isSingle(kOne))
    {
      program = {operand};
      stackDepth = 1;
      return;
    }
    // Constants were folded above, so this matches only the same parameter on both sides, as in
    // `param0 - param0`.
    if (op == TAG_SUB && single && program[0] == operand)
    {
      program = {kZero};
      stackDepth = 1;
      return;
    }
    program.push_back(operand);
    program.push_back(Item::operation(op));
    // The whole left side has shrunk to one value by the time `operand` is pushed, so this step
    // needs two entries however long the program is.
    stackDepth = std::max(stackDepth, 2);
  }

  SimpleExpression::SimpleExpression(float value) : d(std::make_unique<D>())
  {
    d->program.push_back(Item::constant(value));
  }

  SimpleExpression::SimpleExpression(const SimpleExpression& other)
    : d(other.d ? std::make_unique<D>(*other.d) : nullptr)
  {
  }

  SimpleExpression::SimpleExpression(SimpleExpression&& other) noexcept = default;

  SimpleExpression& SimpleExpression::operator=(const SimpleExpression& other)
  {
    if (this == &other)
    {
      return *this;
    }
    if (!other.d)
    {
      d.reset();
    }
    else if (d)
    {
      *d = *other.d;
    }
    else
    {
      d = std::make_unique<D>(*other.d);
    }
    return *this;
  }

  // Swapping hands the old data to `other`, which then owns it, and leaves a self-assigned
  // expression unchanged.
  SimpleExpression& SimpleExpression::operator=(SimpleExpression&& other) noexcept
  {
    std::swap(d, other.d);
    return *this;
  }

  SimpleExpression::~SimpleExpression() = default;

  // Runs the program from left to right: operands are pushed, and an operator replaces the top two
  // entries by its result. With param0 = 3, `((1 + param0) * 2)` pushes 1 and 3, reduces them to
  // 4, pushes 2 and reduces to 8.
  float SimpleExpression::evaluate(const float* values, size_t count) const
  {
    if (!d)
    {
      return 0.0f;
    }
    if (count < size_t(std::max(d->paramCount, 0)))
    {
      Torvik::Trace::error("SimpleExpression::evaluate # Expression uses %d params, but %d given", d->paramCount,
                           int(count));
      return 0.0f;
    }
    // The pushes below do not check the array bound themselves, so a deeper program must be
    // refused here.
    if (d->stackDepth > kMaxStackDepth)
    {
      Torvik::Trace::error("SimpleExpression::evaluate # Expression needs a stack of %d values, at most %d allowed",
                           d->stackDepth, kMaxStackDepth);
      return 0.0f;
    }
    float stack[kMaxStackDepth];
    int size = 0;
    for (const Item& item : d->program)
    {
      switch (item.tag)
      {
      case TAG_CONST:
        stack[size++] = item.value();
        break;
      case TAG_PARAM:
        // The parameter count covers every index the combining rules add; the
        // check keeps a stray index from reading outside the caller's values.
        if (item.index() < 0 || size_t(item.index()) >= count)
        {
          Torvik::Trace::error("SimpleExpression::evaluate # Parameter %d is not among the %d given", item.index(),
                               int(count));
          return 0.0f;
        }
        stack[size++] = values[item.index()];
        break;
      case TAG_ADD:
      case TAG_SUB:
      case TAG_MUL:
      case TAG_DIV:
        // After the decrement `stack[size]` is the right operand and `stack[size - 1]` the left,
        // which also takes the result; the order matters for SUB and DIV.
        --size;
        stack[size - 1] = apply(item.tag, stack[size - 1], stack[size]);
        break;
      }
    }
    return size > 0 ? stack[0] : 0.0f;
  }

  float SimpleExpression::evaluate(const std::vector<float>& values) const
  {
    return evaluate(values.data(), values.size());
  }

  bool SimpleExpression::isConstant() const { return d && d->program.size() == 1 && d->program[0].isConstant(); }

  int32_t SimpleExpression::paramCount() const { return d ? d->paramCount : 0; }

  void SimpleExpression::replace(Tag op, float value)
  {
    if (d && isOperator(op))
    {
      d->combine(op, Item::constant(value));
    }
  }

  void SimpleExpression::replace(Tag op, Param param)
  {
    if (d && isOperator(op))
    {
      d->combine(op, Item::parameter(param.index()));
    }
  }

  // Does nothing when either side has no data, `other` has no items or `op` is not an operator. An
  // operand of one item is handed to `combine` to get its folding.
  void SimpleExpression::replace(Tag op, const SimpleExpression& other)
  {
    if (!d || !other.d || other.d->program.empty() || !isOperator(op))
    {
      return;
    }
    if (other.d->program.size() == 1)
    {
      d->combine(op, other.d->program[0]);
      return;
    }
    if (op == TAG_ADD && d->isSingle(kZero))
    {
      *d = *other.d;
      return;
    }
    if (op == TAG_MUL && d->program.size() == 1 && d->program[0] == kZero)
    {
      return;
    }
    if (op == TAG_MUL && d->isSingle(kOne))
    {
      *d = *other.d;
      return;
    }
    // Copy first: `other` may be this very expression.
    const D appended = *other.d;
    d->paramCount = std::max(d->paramCount, appended.paramCount);
    // The left result occupies one entry while the appended items run above it, hence the extra 1:
    // two programs of depth 2 need 3. The limit is not enforced here but when the program is
    // evaluated or printed.
    d->stackDepth = std::max(d->stackDepth, appended.stackDepth + 1);
    d->program.insert(d->program.end(), appended.program.begin(), appended.program.end());
    d->program.push_back(Item::operation(op));
  }

  // Walks the program as `evaluate` does, but with texts on the stack; parentheses around each
  // operation make precedence rules unnecessary.
  QByteArray SimpleExpression::toString() const
  {
    if (!d || d->program.empty())
    {
      return QByteArray();
    }
    if (d->stackDepth > kMaxStackDepth)
    {
      Torvik::Trace::error("SimpleExpression::toString # Expression needs a stack of %d texts, at most %d allowed",
                           d->stackDepth, kMaxStackDepth);
      return QByteArray();
    }
    std::vector<QByteArray> stack;
    stack.reserve(size_t(d->stackDepth));
    for (const Item& item : d->program)
    {
      switch (item.tag)
      {
      case TAG_CONST:
        stack.push_back(formatNumber(item.value()));
        break;
      case TAG_PARAM:
        stack.push_back("param" + QByteArray::number(item.index()));
        break;
      case TAG_ADD:
      case TAG_SUB:
      case TAG_MUL:
      case TAG_DIV:
      {
        // The right operand is on top, so it comes off first; the left text is then rewritten in
        // place as the result.
        QByteArray b = std::move(stack.back());
        stack.pop_back();
        QByteArray& a = stack.back();
        a = '(' + a + ' ' + operatorChar(item.tag) + ' ' + b + ')';
        break;
      }
      }
    }
    return stack.front();
  }

  // Compares structure, not value, item by item with the tolerant `Item` comparison: `(1 +
  // param0)` differs from `(param0 + 1)`. Two expressions without data are equal.
  bool SimpleExpression::operator==(const SimpleExpression& other) const
  {
    if (!d || !other.d)
    {
      return !d && !other.d;
    }
    return d->program == other.d->program;
  }
}
