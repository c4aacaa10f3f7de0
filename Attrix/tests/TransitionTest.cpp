// Transitions of typed attributes: eased curves over time, reversal and
// replacement mid-way, delays, step types, disabling, and attributes that die
// while their transition runs.

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/TransitionManager.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using Attrix::AttributeT;
using Attrix::BezierTimingFunction;
using Attrix::TransitionManager;
using Attrix::TransitionParameters;

namespace
{
  /// The curve's y at linear progress x, solving Bx(s) = x by bisection in
  /// double precision: the value the eased transition must approach.
  double exactEase(const BezierTimingFunction& f, double x)
  {
    auto b = [](double s, double p1, double p2) {
      return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
    };
    double lo = 0;
    double hi = 1;
    for (int i = 0; i < 60; ++i)
    {
      const double mid = (lo + hi) / 2;
      (b(mid, f.x1, f.x2) < x ? lo : hi) = mid;
    }
    return b((lo + hi) / 2, f.y1, f.y2);
  }

  TransitionParameters params(float duration, float delay = 0, BezierTimingFunction timing = {})
  {
    return TransitionParameters{duration, delay, timing};
  }

  /// Counts change notifications and remembers the values shown.
  template <typename T>
  struct Recorder
  {
    explicit Recorder(AttributeT<T>& a)
    {
      a.addListener([this, &a] { seen.push_back(a.value()); });
    }
    std::vector<T> seen;
  };
}

TEST(Transition, TimingCurves)
{
  struct Row
  {
    const char* name;
    BezierTimingFunction f;
  } rows[] = {
    {"linear", {0, 0, 1, 1}},
    {"ease", {0.25f, 0.1f, 0.25f, 1}},
    {"ease-in-out", {0.42f, 0, 0.58f, 1}},
    {"ease-out", {0, 0, 0.58f, 1}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.f.y(0), 0);
    EXPECT_NEAR(row.f.y(1), 1, 1e-6);
    for (int i = 1; i < 20; ++i)
    {
      const double x = i / 20.0;
      EXPECT_NEAR(row.f.y(float(x)), exactEase(row.f, x), 2e-3) << x;
    }
  }
  // The default curve is the identity, within the solver's tolerance.
  EXPECT_NEAR(BezierTimingFunction{}.y(0.3f), 0.3f, 1e-4f);
  // A flat start (zero slope at s = 0) steps to the clamp instead of failing.
  const BezierTimingFunction flat{0, 0, 0, 1};
  EXPECT_TRUE(std::isfinite(flat.y(0.001f)));
}

// A float attribute moving from 0 to 100 over one time unit with an eased
// curve: every step shows from + (to - from) * y(progress).
TEST(Transition, EasedFloatTableOverTime)
{
  const BezierTimingFunction ease{0.25f, 0.1f, 0.25f, 1};
  AttributeT<float> a(nullptr, "a", 0.0f);
  Recorder<float> rec(a);
  a.setTransitionParameters(params(1, 0, ease));
  ASSERT_NE(a.transition(), nullptr);
  EXPECT_EQ(a.value(), 0);
  EXPECT_TRUE(rec.seen.empty());

  a = 100.0f;
  // The change itself notifies nobody and shows nothing new.
  EXPECT_EQ(a.value(), 0);
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(a.value(Attrix::Attribute::USER), 100);

  for (int step = 1; step <= 10; ++step)
  {
    TransitionManager::updateAll(0.1f);
    SCOPED_TRACE(step);
    EXPECT_NEAR(a.value(), 100 * exactEase(ease, step / 10.0), 0.25);
  }
  EXPECT_EQ(a.value(), 100);
  EXPECT_EQ(rec.seen.size(), 10u);
  EXPECT_FALSE(a.transition()->isRunning());
  TransitionManager::updateAll(0.1f);
  EXPECT_EQ(rec.seen.size(), 10u);
}

TEST(Transition, DelayReversalAndReplacement)
{
  AttributeT<float> a(nullptr, "a", 0.0f);
  a.setTransitionParameters(params(1, 0.5f));
  a = 10.0f;
  // The delay of 0.5 keeps the value still (progress starts at -0.5).
  TransitionManager::updateAll(0.25f);
  EXPECT_EQ(a.value(), 0);
  TransitionManager::updateAll(0.25f);
  EXPECT_EQ(a.value(), 0);
  TransitionManager::updateAll(0.5f);
  EXPECT_NEAR(a.value(), 5, 2e-3f);

  // Back to the start value: runs back from the present progress.
  a = 0.0f;
  TransitionManager::updateAll(0.25f);
  EXPECT_NEAR(a.value(), 2.5f, 2e-3f);
  // Forward again towards the target.
  a = 10.0f;
  TransitionManager::updateAll(0.25f);
  EXPECT_NEAR(a.value(), 5, 2e-3f);

  // A new target replaces the transition mid-way: it starts over from the
  // value shown, after the delay.
  a = 20.0f;
  TransitionManager::updateAll(0.5f);
  EXPECT_NEAR(a.value(), 5, 2e-3f);
  TransitionManager::updateAll(0.5f);
  EXPECT_NEAR(a.value(), 12.5f, 2e-3f);
  TransitionManager::updateAll(0.5f);
  EXPECT_NEAR(a.value(), 20, 2e-3f);

  // Retuning keeps the record and the direction.
  Attrix::TransitionAnimT<float>* record = a.transition();
  a.setTransitionParameters(params(2));
  EXPECT_EQ(a.transition(), record);
  EXPECT_FLOAT_EQ(record->speed, 0.5f);
}

TEST(Transition, StepAndRoundedTypes)
{
  AttributeT<int> i(nullptr, "i", 0);
  AttributeT<bool> b(nullptr, "b", false);
  AttributeT<QString> s(nullptr, "s", QStringLiteral("from"));
  Recorder<int> ri(i);
  Recorder<bool> rb(b);
  Recorder<QString> rs(s);
  for (Attrix::Attribute* a : std::initializer_list<Attrix::Attribute*>{&i, &b, &s})
    a->setTransitionParameters(params(1));
  i = 3;
  b = true;
  s = QStringLiteral("to");

  std::vector<bool> boolAt;
  for (int step = 1; step <= 10; ++step)
  {
    TransitionManager::updateAll(0.1f);
    boolAt.push_back(b.value());
  }
  // Flips exactly when the progress reaches 0.5.
  EXPECT_EQ(boolAt, (std::vector<bool>{false, false, false, false, true, true, true, true, true, true}));
  EXPECT_EQ(rb.seen.size(), 1u);
  EXPECT_EQ(rs.seen, (std::vector<QString>{QStringLiteral("to")}));
  // 0.3 -> 0, 0.6 -> 1, 1.5 -> 2 (half away from zero), 2.4 -> 2, 2.7 -> 3:
  // one notification per rounded step.
  EXPECT_EQ(ri.seen, (std::vector<int>{1, 2, 3}));
}

TEST(Transition, DisablingShowsTargetAndNotifiesOnce)
{
  AttributeT<float> a(nullptr, "a", 0.0f);
  Recorder<float> rec(a);
  a.setTransitionParameters(params(1));
  a = 10.0f;
  TransitionManager::updateAll(0.5f);
  ASSERT_EQ(rec.seen.size(), 1u);

  Attrix::TransitionAnimT<float>* record = a.transition();
  a.setTransitionParameters(params(0));
  EXPECT_EQ(a.transition(), nullptr);
  EXPECT_EQ(record->attribute, nullptr);
  EXPECT_EQ(a.value(), 10);
  EXPECT_EQ(rec.seen, (std::vector<float>{5, 10}));

  // Plain changes again, with no record left.
  TransitionManager::updateAll(0.5f);
  a = 3.0f;
  EXPECT_EQ(a.value(), 3);
  EXPECT_EQ(rec.seen.size(), 3u);
  a.setTransitionParameters(params(-1));
  EXPECT_EQ(rec.seen.size(), 3u);
}

TEST(Transition, ActiveCountAndDeadRecords)
{
  const uint64_t before = TransitionManager::activeTransitions();
  auto a = std::make_unique<AttributeT<double>>(nullptr, "a", 0.0);
  AttributeT<double> b(nullptr, "b", 0.0);
  a->setTransitionParameters(params(1));
  b.setTransitionParameters(params(1));
  // Idle records do not count.
  EXPECT_EQ(TransitionManager::activeTransitions(), before);
  *a = 1.0;
  b = 1.0;
  EXPECT_EQ(TransitionManager::activeTransitions(), before + 2);

  // Destroying an animated attribute leaves a dead record that the next
  // update drops without touching the attribute (ASan checks the latter).
  Attrix::TransitionAnimT<double>* record = a->transition();
  a.reset();
  EXPECT_EQ(record->attribute, nullptr);
  EXPECT_EQ(TransitionManager::activeTransitions(), before + 1);
  TransitionManager::updateAll(0.5f);
  EXPECT_DOUBLE_EQ(b.value(), 0.5);
  // b's record may have moved into the freed slot; it still points back.
  EXPECT_EQ(b.transition()->attribute, &b);
  TransitionManager::updateAll(0.5f);
  EXPECT_EQ(TransitionManager::activeTransitions(), before);
}

// Listeners that run inside an update: one destroys the node holding the
// animated attribute, one enables transitions on another attribute of the
// same type, whose record must be stepped in the same update.
TEST(Transition, ListenersChangeRecordsDuringUpdate)
{
  auto node = std::make_unique<Attrix::Node>();
  auto* doomed = new AttributeT<unsigned>(node.get(), "doomed", 0u);
  AttributeT<unsigned> first(nullptr, "first", 0u);
  AttributeT<unsigned> late(nullptr, "late", 0u);
  std::vector<std::unique_ptr<AttributeT<unsigned>>> extra;

  first.setTransitionParameters(params(1));
  doomed->setTransitionParameters(params(1));
  first = 100u;
  *doomed = 100u;
  late = 100u;

  bool lateEnabled = false;
  first.addListener([&] {
    if (lateEnabled)
      return;
    lateEnabled = true;
    // Many records of the same type, so that the array grows and moves.
    for (int k = 0; k < 64; ++k)
    {
      extra.push_back(std::make_unique<AttributeT<unsigned>>(nullptr, "x", 0u));
      extra.back()->setTransitionParameters(params(1));
    }
    late.setTransitionParameters(params(1));
    // The change after enabling starts the transition.
    late.setValue(50u, Attrix::Attribute::ABOVE_USER);
  });
  doomed->addListener([&] { node.reset(); });

  TransitionManager::updateAll(0.5f);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(first.value(), 50u);
  // Enabled and restarted inside the pass, then stepped by the same pass.
  EXPECT_EQ(late.value(), 75u);
  for (const auto& x : extra)
    EXPECT_EQ(x->transition()->attribute, x.get());
  EXPECT_EQ(first.transition()->attribute, &first);
  EXPECT_EQ(late.transition()->attribute, &late);

  TransitionManager::updateAll(0.5f);
  EXPECT_EQ(first.value(), 100u);
  EXPECT_EQ(late.value(), 50u);
}

TEST(Transition, OneManagerPerType)
{
  auto* m = Attrix::TransitionManagerT<float>::instance();
  EXPECT_EQ(m, Attrix::TransitionManagerT<float>::instance());
  int found = 0;
  for (TransitionManager* t : TransitionManager::instances())
    found += dynamic_cast<Attrix::TransitionManagerT<float>*>(t) != nullptr;
  EXPECT_EQ(found, 1);
}
