/*
 * Builds small arithmetic expressions step by step and checks their text, parameter count,
 * constness and value, then checks links that write an expression's result into an attribute. Two
 * helper builders supply the parameter expressions that both halves use, and a table of build
 * functions runs through a single test. The link tests use a float attribute that records how it
 * was written, so a test can tell a write from an unchanged value. Log captures are created before
 * the calls they observe, because several tests also require that nothing was logged or that the
 * exact errors were.
 */
#include <Attrix/SimpleExpression.hpp>

#include <Attrix/Attribute.hpp>
#include <Attrix/SimpleExpressionLink.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace
{
  using Attrix::SimpleExpression;
  using Param = SimpleExpression::Param;
  using Tag = SimpleExpression::Tag;

  constexpr Tag ADD = SimpleExpression::TAG_ADD;
  constexpr Tag SUB = SimpleExpression::TAG_SUB;
  constexpr Tag MUL = SimpleExpression::TAG_MUL;
  constexpr Tag DIV = SimpleExpression::TAG_DIV;

  // param0, built the way callers build it: the constant 0 plus parameter 0.
  SimpleExpression param0()
  {
    // The starting 0 is dropped when the parameter is added, so this prints as "param0" and not
    // "(0 + param0)".
    SimpleExpression e(0.0f);
    e.replace(ADD, Param(0));
    return e;
  }

  // (param0 * 2)
  SimpleExpression twiceParam0()
  {
    // replace() makes the whole expression so far the left operand, which gives "(param0 * 2)":
    // three items, so it is not treated as a single operand when combined.
    SimpleExpression e = param0();
    e.replace(MUL, 2.0f);
    return e;
  }

  // One case of the table: how to build an expression and what must be observed on it afterwards.
  struct Row
  {
    const char* name;
    // Called inside the test, so building runs under the log capture and the trace of its row.
    std::function<SimpleExpression()> build;
    const char* text;
    // For a parameter that stays in the expression this is its index plus one: param2 alone needs
    // 3. Some simplifications leave a count behind although the result is constant.
    int paramCount;
    bool constant;
    // Must hold at least paramCount entries, unused lower indexes included. With fewer, evaluate()
    // logs an error and returns 0, and the log check after the loop fails.
    std::vector<float> values;
    float result;
  };

  // Folding, the algebraic simplifications and plain combination: the text
  // shows the program that results, the evaluation checks its meaning.
  const std::vector<Row>& rows()
  {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Row> table = {
      {"constant", [] { return SimpleExpression(3.0f); }, "3", 0, true, {}, 3.0f},
      {"constant 2.5", [] { return SimpleExpression(2.5f); }, "2.5", 0, true, {}, 2.5f},
      {"fold add",
       [] {
         // Two constants are computed at once, so one item is left and no operator appears in the
         // text.
         SimpleExpression e(2.0f);
         e.replace(ADD, 3.0f);
         return e;
       },
       "5",
       0,
       true,
       {},
       5.0f},
      {"fold multiply",
       [] {
         SimpleExpression e(6.0f);
         e.replace(MUL, 0.5f);
         return e;
       },
       "3",
       0,
       true,
       {},
       3.0f},
      {"fold subtract to negative",
       [] {
         SimpleExpression e(1.0f);
         e.replace(SUB, 1.5f);
         return e;
       },
       "-0.5",
       0,
       true,
       {},
       -0.5f},
      {"zero plus parameter 1",
       [] {
         // The count is 2 because index 1 is the highest used; the value at index 0 is required
         // but does not affect the result.
         SimpleExpression e(0.0f);
         e.replace(ADD, Param(1));
         return e;
       },
       "param1",
       2,
       false,
       {0.0f, 7.0f},
       7.0f},
      {"parameter times one",
       [] {
         SimpleExpression e = param0();
         e.replace(MUL, 1.0f);
         return e;
       },
       "param0",
       1,
       false,
       {4.0f},
       4.0f},
      {"parameter times almost one",
       [] {
         // The factor counts as one within the tolerance and is dropped. If it were kept, the
         // product would be about 4.0000038, too far from 4 for EXPECT_FLOAT_EQ.
         SimpleExpression e = param0();
         e.replace(MUL, 1.000001f);
         return e;
       },
       "param0",
       1,
       false,
       {4.0f},
       4.0f},
      {"parameter plus zero",
       [] {
         SimpleExpression e = param0();
         e.replace(ADD, 0.0f);
         return e;
       },
       "param0",
       1,
       false,
       {4.0f},
       4.0f},
      {"parameter minus zero",
       [] {
         SimpleExpression e = param0();
         e.replace(SUB, 0.0f);
         return e;
       },
       "param0",
       1,
       false,
       {4.0f},
       4.0f},
      {"parameter minus itself",
       [] {
         // Equal parameters cancel to the constant 0, but the count stays 1, so a value is still
         // passed.
         SimpleExpression e = param0();
         e.replace(SUB, Param(0));
         return e;
       },
       "0",
       1,
       true,
       {4.0f},
       0.0f},
      {"parameter minus other parameter",
       [] {
         SimpleExpression e = param0();
         e.replace(SUB, Param(1));
         return e;
       },
       "(param0 - param1)",
       2,
       false,
       {5.0f, 7.0f},
       -2.0f},
      {"zero times parameter 3",
       [] {
         // The result is constant and the expected count is 3, equal to the index, not index plus
         // one as in the rows that keep their parameter.
         SimpleExpression e(0.0f);
         e.replace(MUL, Param(3));
         return e;
       },
       "0",
       3,
       true,
       {0, 0, 0},
       0.0f},
      {"one times parameter 2",
       [] {
         SimpleExpression e(1.0f);
         e.replace(MUL, Param(2));
         return e;
       },
       "param2",
       3,
       false,
       {0, 0, 9.0f},
       9.0f},
      {"single parameter times zero",
       [] {
         // A lone parameter times zero becomes constant yet keeps its count of 1; compare the next
         // row, where a longer expression resets it to 0.
         SimpleExpression e = param0();
         e.replace(MUL, 0.0f);
         return e;
       },
       "0",
       1,
       true,
       {1.0f},
       0.0f},
      {"sum with parameter times zero",
       [] {
         // Multiplying a program of several items by zero discards it along with its parameter
         // count, so no values are needed.
         SimpleExpression e(1.0f);
         e.replace(ADD, Param(0));
         e.replace(MUL, 0.0f);
         return e;
       },
       "0",
       0,
       true,
       {},
       0.0f},
      {"zero minus parameter",
       [] {
         // Zero can be dropped on the left of a sum but not of a difference: with param0 = 3 the
         // result must be -3, not 3.
         SimpleExpression e(0.0f);
         e.replace(SUB, Param(0));
         return e;
       },
       "(0 - param0)",
       1,
       false,
       {3.0f},
       -3.0f},
      {"one plus parameter, times two",
       [] {
         // The multiplication applies to everything built before it, without operator precedence:
         // (1 + 3) * 2 = 8, not 1 + 3 * 2 = 7.
         SimpleExpression e(1.0f);
         e.replace(ADD, Param(0));
         e.replace(MUL, 2.0f);
         return e;
       },
       "((1 + param0) * 2)",
       1,
       false,
       {3.0f},
       8.0f},
      {"divide by one is kept",
       [] {
         // Unlike a multiplication by one, this division is not simplified, so the text still
         // shows it.
         SimpleExpression e = param0();
         e.replace(DIV, 1.0f);
         return e;
       },
       "(param0 / 1)",
       1,
       false,
       {3.0f},
       3.0f},
      {"small constant", [] { return SimpleExpression(1e-5f); }, "1e-05", 0, true, {}, 1e-5f},
      {"large constant", [] { return SimpleExpression(1234567.0f); }, "1.23457e+06", 0, true, {}, 1234567.0f},
      {"zero plus expression",
       [] {
         // The left 0 gives way to the whole operand, which brings its parameter count along: 2.5
         // * 2 = 5.
         SimpleExpression e(0.0f);
         e.replace(ADD, twiceParam0());
         return e;
       },
       "(param0 * 2)",
       1,
       false,
       {2.5f},
       5.0f},
      {"one times expression",
       [] {
         SimpleExpression e(1.0f);
         e.replace(MUL, twiceParam0());
         return e;
       },
       "(param0 * 2)",
       1,
       false,
       {2.5f},
       5.0f},
      {"zero times expression",
       [] {
         // The operand is dropped together with its count, hence 0 parameters, unlike zero times a
         // single parameter.
         SimpleExpression e(0.0f);
         e.replace(MUL, twiceParam0());
         return e;
       },
       "0",
       0,
       true,
       {},
       0.0f},
      {"constant minus expression",
       [] {
         // The operand stays grouped on the right of the minus: 3 - (1 * 2) = 1.
         SimpleExpression e(3.0f);
         e.replace(SUB, twiceParam0());
         return e;
       },
       "(3 - (param0 * 2))",
       1,
       false,
       {1.0f},
       1.0f},
      {"parameter plus expression",
       [] {
         // Parameters are matched by index, not by order of appearance: param1 is 4 and param0 is
         // 3, so 4 + 3 * 2 = 10.
         SimpleExpression e(0.0f);
         e.replace(ADD, Param(1));
         e.replace(ADD, twiceParam0());
         return e;
       },
       "(param1 + (param0 * 2))",
       2,
       false,
       {3.0f, 4.0f},
       10.0f},
      {"parameter divided by single-item expression",
       [] {
         // An expression holding one item acts like that item itself, so the text has no extra
         // parentheses around the 4.
         SimpleExpression e = param0();
         e.replace(DIV, SimpleExpression(4.0f));
         return e;
       },
       "(param0 / 4)",
       1,
       false,
       {2.0f},
       0.5f},
      {"expression combined with itself",
       [] {
         // The operand is the very object being changed, so replace() must not lose or alter the
         // operand's items while extending it. With 1.5 the result is 3 + 3 = 6.
         SimpleExpression e = twiceParam0();
         e.replace(ADD, e);
         return e;
       },
       "((param0 * 2) + (param0 * 2))",
       1,
       false,
       {1.5f},
       6.0f},
    };
    return table;
  }

  TEST(SimpleExpressionTest, FoldingAndEvaluationTable)
  {
    // Created before the first build, so an error logged while building or evaluating a row is
    // caught by the check after the loop.
    TestSupport::LogCapture log;
    for (const Row& row : rows())
    {
      SCOPED_TRACE(row.name);
      const SimpleExpression e = row.build();
      EXPECT_EQ(e.toString(), QByteArray(row.text));
      EXPECT_EQ(e.paramCount(), row.paramCount);
      EXPECT_EQ(e.isConstant(), row.constant);
      EXPECT_FLOAT_EQ(e.evaluate(row.values), row.result);
      // The overload taking a pointer and a count must agree with the one taking a vector.
      EXPECT_FLOAT_EQ(e.evaluate(row.values.data(), row.values.size()), row.result);
    }
    EXPECT_TRUE(log.texts().isEmpty());
  }

  TEST(SimpleExpressionTest, DivisionByZeroGivesInfinity)
  {
    // Here the division happens while folding, so infinity itself becomes the stored constant and
    // needs no values.
    SimpleExpression folded(2.0f);
    folded.replace(DIV, 0.0f);
    EXPECT_TRUE(folded.isConstant());
    EXPECT_TRUE(std::isinf(folded.evaluate({})));
    EXPECT_EQ(folded.toString(), "inf");

    // With parameters the division waits until evaluation and follows floating-point rules: 1 / 0
    // is infinite, 0 / 0 is not a number.
    SimpleExpression divided = param0();
    divided.replace(DIV, Param(1));
    EXPECT_TRUE(std::isinf(divided.evaluate({1.0f, 0.0f})));
    EXPECT_TRUE(std::isnan(divided.evaluate({0.0f, 0.0f})));
  }

  TEST(SimpleExpressionTest, TooFewValuesLogAndGiveZero)
  {
    TestSupport::LogCapture log;
    SimpleExpression e(0.0f);
    e.replace(ADD, Param(1));
    // One value is given but param1 needs two, so the result is 0 and not a partial sum.
    EXPECT_EQ(e.evaluate({5.0f}), 0.0f);
    // The null pointer comes with a count of 0, so the count has to be checked before any value is
    // read.
    EXPECT_EQ(e.evaluate(nullptr, 0), 0.0f);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"SimpleExpression::evaluate # Expression uses 2 params, but 1 given",
                           "SimpleExpression::evaluate # Expression uses 2 params, but 0 given"}));
    // Extra values are fine.
    EXPECT_EQ(e.evaluate({5.0f, 6.0f, 7.0f}), 6.0f);
  }

  TEST(SimpleExpressionTest, EqualityUsesRelativeTolerance)
  {
    // The difference is judged relative to the size of the values: 5 in a million passes, 0.0001
    // in 1 does not. Hence 0 and 1e-30 differ although they are extremely close. Equal infinities
    // need an exact comparison, as their difference is not a number.
    const struct
    {
      float a;
      float b;
      bool equal;
    } rows[] = {
      {1.000001f, 1.0f, true}, {1.0f, 1.0001f, false},
      {0.0f, 1e-30f, false},   {0.0f, 0.0f, true},
      {-0.0f, 0.0f, true},     {1e6f, 1e6f + 5.0f, true},
      {-2.0f, 2.0f, false},    {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), true},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(testing::Message() << row.a << " vs " << row.b);
      EXPECT_EQ(SimpleExpression(row.a) == SimpleExpression(row.b), row.equal);
    }
    // Parameters by index, operators by kind and position; the parameter count
    // is not compared.
    SimpleExpression withCount(0.0f);
    // Folds to the constant 0 but keeps a parameter count, so it differs from a plain 0 in the
    // count alone.
    withCount.replace(MUL, Param(5));
    EXPECT_EQ(withCount, SimpleExpression(0.0f));
    EXPECT_EQ(twiceParam0(), twiceParam0());
    // Same shape and constant as twiceParam0(), with a different parameter index.
    SimpleExpression other(0.0f);
    other.replace(ADD, Param(1));
    other.replace(MUL, 2.0f);
    EXPECT_NE(twiceParam0(), other);
    // Same operands as twiceParam0(), with a different operator.
    SimpleExpression sum = param0();
    sum.replace(ADD, 2.0f);
    EXPECT_NE(twiceParam0(), sum);
    EXPECT_NE(twiceParam0(), param0());
  }

  TEST(SimpleExpressionTest, CopiesAreIndependent)
  {
    SimpleExpression original = twiceParam0();
    SimpleExpression copy = original;
    // Changing the copy must leave the original as it was, so the two may not share items that are
    // modified in place.
    copy.replace(ADD, 1.0f);
    EXPECT_EQ(original.toString(), "(param0 * 2)");
    EXPECT_EQ(copy.toString(), "((param0 * 2) + 1)");
    SimpleExpression assigned(7.0f);
    assigned = original;
    EXPECT_EQ(assigned, original);
    SimpleExpression moved = std::move(copy);
    EXPECT_EQ(moved.toString(), "((param0 * 2) + 1)");
    // copy was moved from above; assigning to it must make it fully usable again.
    copy = original;
    EXPECT_EQ(copy.toString(), "(param0 * 2)");
    SimpleExpression swapped(1.0f);
    swapped = std::move(moved);
    EXPECT_EQ(swapped.toString(), "((param0 * 2) + 1)");
  }

  // A long program built from single operands needs only two stack entries.
  TEST(SimpleExpressionTest, LongFlatProgramEvaluates)
  {
    // Each step adds to the running result, so the stack holds that result and one operand. The
    // partial sums are multiples of 0.5 small enough for a float to hold exactly, so no rounding
    // error builds up.
    SimpleExpression e = param0();
    for (int i = 0; i < 10000; ++i)
    {
      e.replace(ADD, 1.0f);
    }
    EXPECT_FLOAT_EQ(e.evaluate({0.5f}), 10000.5f);
  }

  // Nesting whole expressions deepens the stack by one per level. Up to the
  // limit the program runs; one level deeper it is refused with an error,
  // instead of overflowing the evaluation stack.
  TEST(SimpleExpressionTest, DeepExpressionIsRefused)
  {
    TestSupport::LogCapture log;
    SimpleExpression e(1.0f);
    e.replace(ADD, Param(0));
    // The program needs depth 2 now; each wrap adds one.
    const int wrapsAtLimit = SimpleExpression::kMaxStackDepth - 2;
    // The outer 1 waits on the stack while the inner expression runs, which costs one more entry
    // per wrap. With the limit of 200 this makes 198 wraps, ending exactly at depth 200.
    for (int i = 0; i < wrapsAtLimit; ++i)
    {
      SimpleExpression outer(1.0f);
      outer.replace(ADD, e);
      e = outer;
    }
    // The ones from the wraps plus the innermost one are added to the parameter: 198 + 1 + 0.5 =
    // 199.5.
    EXPECT_FLOAT_EQ(e.evaluate({0.5f}), float(wrapsAtLimit + 1) + 0.5f);
    EXPECT_TRUE(e.toString().startsWith("(1 + (1 + "));
    EXPECT_TRUE(log.texts().isEmpty());

    SimpleExpression deeper(1.0f);
    deeper.replace(ADD, e);
    EXPECT_EQ(deeper.evaluate({0.5f}), 0.0f);
    EXPECT_EQ(deeper.toString(), QByteArray());
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"SimpleExpression::evaluate # Expression needs a stack of 201 values, at most 200 allowed",
                           "SimpleExpression::toString # Expression needs a stack of 201 texts, at most 200 allowed"}));

    // A fold back to a single item makes it usable again.
    log.clear();
    // Multiplying by zero replaces the deep program with a single constant. Its value 0 equals the
    // result of a refusal, so the text and the empty log are what show that it really ran.
    deeper.replace(MUL, 0.0f);
    EXPECT_EQ(deeper.evaluate({0.5f}), 0.0f);
    EXPECT_EQ(deeper.toString(), "0");
    EXPECT_TRUE(log.texts().isEmpty());
  }

  // Doubling an expression by combining it with itself grows the program fast;
  // the depth grows by one per step only, and the refusal still holds.
  TEST(SimpleExpressionTest, SelfCombinationDepth)
  {
    // Starts at depth 2 and reaches 14 after twelve doublings, far below the limit, while the
    // program grows to 4096 copies of (param0 * 2), worth 2 each here.
    SimpleExpression e = twiceParam0();
    for (int i = 0; i < 12; ++i)
    {
      e.replace(ADD, e);
    }
    EXPECT_FLOAT_EQ(e.evaluate({1.0f}), 2.0f * 4096.0f);
  }
}

namespace
{
  using Attrix::Attribute;
  using Attrix::SimpleExpressionLink;

  // A plain float slot: the link only needs the generic float getter and
  // setter and the listeners of the attribute base.
  class FloatSlot : public Attribute
  {
  public:
    using Attribute::set;

    // Sets the starting value without counting a write or notifying listeners.
    explicit FloatSlot(float value = 0.0f) : value_(value) {}

    // The layer is ignored because the slot holds a single value. The ok pointer may be null.
    float asFloat(bool* ok, Layer) const override
    {
      if (ok)
      {
        *ok = true;
      }
      return value_;
    }
    // Records every call, even one that changes nothing, but notifies listeners just when the
    // value differs. That stops a notification loop once the value settles. NaN never equals
    // itself, so writing it always notifies.
    bool set(float value, Layer layer, ValueUnit unit) override
    {
      ++writes;
      lastLayer = layer;
      lastUnit = unit;
      if (value != value_)
      {
        // Stored before the notification, since a listener such as the link reads the value back
        // while it is being notified.
        value_ = value;
        emitChange();
      }
      return true;
    }
    QByteArray type() const override { return "float"; }
    bool deserialize(const Attrix::ArchiveElement&) override { return false; }

    float value() const { return value_; }

    int writes = 0;
    // The starting layer and unit differ from the USER and UNIT_NONE that the link test expects,
    // so those checks cannot pass without a write.
    Layer lastLayer = DEFAULT;
    ValueUnit lastUnit = UNIT_PX;

  private:
    float value_;
  };

  // The example of a link fed by a default and then by an attribute.
  TEST(SimpleExpressionLinkTest, FeedsOutputFromDefaultsAndInputs)
  {
    SimpleExpressionLink link;
    EXPECT_EQ(link.expression(), SimpleExpression(0.0f));
    // Expression and default are set before the output because attaching an output writes a result
    // immediately, here 5 * 2 = 10.
    link.setExpression(twiceParam0());
    link.setDefaultInput(Param(0), 5.0f);
    FloatSlot output;
    link.setOutput(&output, Attribute::USER);
    EXPECT_EQ(output.value(), 10.0f);
    EXPECT_EQ(output.lastLayer, Attribute::USER);
    EXPECT_EQ(output.lastUnit, Attribute::UNIT_NONE);

    auto input = std::make_unique<FloatSlot>(7.0f);
    link.setInput(Param(0), input.get());
    EXPECT_EQ(output.value(), 14.0f);
    // The change notification alone makes the link recompute; no call on the link is needed.
    input->set(8.0f, Attribute::USER, Attribute::UNIT_NONE);
    EXPECT_EQ(output.value(), 16.0f);
    // While an attribute feeds the parameter its default is only stored.
    link.setDefaultInput(Param(0), 100.0f);
    EXPECT_EQ(output.value(), 16.0f);

    // After the input is deleted its last value stays in force.
    input.reset();
    // Setting the expression again forces a new evaluation, which must use the remembered 8 and
    // not reach for the deleted attribute.
    link.setExpression(twiceParam0());
    EXPECT_EQ(output.value(), 16.0f);
    // With no attribute feeding the parameter any more, a new default takes effect at once: 1 * 2
    // = 2.
    link.setDefaultInput(Param(0), 1.0f);
    EXPECT_EQ(output.value(), 2.0f);

    // Detaching an input falls back to the default.
    FloatSlot other(3.0f);
    link.setInput(Param(0), &other);
    EXPECT_EQ(output.value(), 6.0f);
    // The value goes back to the default 1, not to the last input 3, so detaching differs from
    // deleting the input.
    link.setInput(Param(0), nullptr);
    EXPECT_EQ(output.value(), 2.0f);
    EXPECT_EQ(other.listenerCount(), 0);
  }

  TEST(SimpleExpressionLinkTest, OutputLayerIsUsed)
  {
    SimpleExpressionLink link;
    link.setExpression(SimpleExpression(4.0f));
    FloatSlot output;
    link.setOutput(&output, Attribute::ABOVE_USER);
    EXPECT_EQ(output.value(), 4.0f);
    EXPECT_EQ(output.lastLayer, Attribute::ABOVE_USER);
    // No output: nothing more is written.
    link.setOutput(nullptr, Attribute::USER);
    link.setExpression(SimpleExpression(5.0f));
    EXPECT_EQ(output.value(), 4.0f);
    EXPECT_EQ(output.listenerCount(), 0);
  }

  TEST(SimpleExpressionLinkTest, OutputBeforeInputsLogsAndWritesZero)
  {
    TestSupport::LogCapture log;
    SimpleExpressionLink link;
    link.setExpression(twiceParam0());
    // Starts at 9 so that the 0 of the failed evaluation is seen to be written, not just left
    // over.
    FloatSlot output(9.0f);
    link.setOutput(&output, Attribute::USER);
    EXPECT_EQ(output.value(), 0.0f);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{"SimpleExpression::evaluate # Expression uses 1 params, but 0 given"});
  }

  // A deleted output is forgotten; inputs may still change.
  TEST(SimpleExpressionLinkTest, DeletedOutputIsForgotten)
  {
    SimpleExpressionLink link;
    link.setExpression(twiceParam0());
    FloatSlot input(1.0f);
    link.setInput(Param(0), &input);
    auto output = std::make_unique<FloatSlot>();
    link.setOutput(output.get(), Attribute::USER);
    EXPECT_EQ(output->value(), 2.0f);
    // The link still holds its input, so the next change triggers an evaluation that must not
    // write to the destroyed slot.
    output.reset();
    input.set(5.0f, Attribute::USER, Attribute::UNIT_NONE);
    FloatSlot replacement;
    // A new output gets the current result, 5 * 2 = 10, which shows that the change made without
    // an output was not lost.
    link.setOutput(&replacement, Attribute::USER);
    EXPECT_EQ(replacement.value(), 10.0f);
  }

  // Destroying the link removes every listener it registered.
  TEST(SimpleExpressionLinkTest, DestructionRemovesListeners)
  {
    // The slots are declared outside the inner block so that they outlive the link and their
    // listener counts can be read afterwards.
    FloatSlot a(1.0f);
    FloatSlot b(2.0f);
    FloatSlot output;
    {
      SimpleExpressionLink link;
      SimpleExpression sum(0.0f);
      sum.replace(SimpleExpression::TAG_ADD, Param(0));
      // Skips parameter 1, so the link must still supply three values although nothing was set for
      // the middle one.
      sum.replace(SimpleExpression::TAG_ADD, Param(2));
      link.setExpression(sum);
      link.setInput(Param(0), &a);
      link.setInput(Param(2), &b);
      link.setOutput(&output, Attribute::USER);
      EXPECT_EQ(output.value(), 3.0f);
      EXPECT_EQ(a.listenerCount(), 2);
      EXPECT_EQ(output.listenerCount(), 1);
    }
    EXPECT_EQ(a.listenerCount(), 0);
    EXPECT_EQ(b.listenerCount(), 0);
    EXPECT_EQ(output.listenerCount(), 0);
    // The count is compared instead of the value, so even a write of an unchanged number would be
    // noticed.
    const int writes = output.writes;
    a.set(10.0f, Attribute::USER, Attribute::UNIT_NONE);
    EXPECT_EQ(output.writes, writes);
  }

  // An output that feeds back into an input never settles; the link stops
  // after a bounded number of rounds instead of recursing until the stack
  // overflows.
  TEST(SimpleExpressionLinkTest, FeedbackIsBounded)
  {
    SimpleExpressionLink link;
    SimpleExpression next = param0();
    next.replace(SimpleExpression::TAG_ADD, 1.0f);
    link.setExpression(next);
    // One slot is both input and output: each write raises the value by one and so notifies the
    // link again. Starting from 0, the final value equals the number of writes, which the two
    // checks keep above 1 and at most 200.
    FloatSlot loop(0.0f);
    link.setInput(Param(0), &loop);
    link.setOutput(&loop, Attribute::USER);
    EXPECT_GT(loop.value(), 1.0f);
    EXPECT_LE(loop.value(), 200.0f);
  }

  TEST(SimpleExpressionLinkTest, NegativeParameterIsRefused)
  {
    TestSupport::LogCapture log;
    SimpleExpressionLink link;
    FloatSlot input;
    // The index is rejected before a listener is registered, so the slot's count stays 0.
    link.setInput(Param(-1), &input);
    link.setDefaultInput(Param(-2), 1.0f);
    EXPECT_EQ(input.listenerCount(), 0);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"SimpleExpressionLink::setInput # Invalid parameter index -1",
                           "SimpleExpressionLink::setDefaultInput # Invalid parameter index -2"}));
  }
}
