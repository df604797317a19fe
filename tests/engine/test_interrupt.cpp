// A check put in force by Simplify (or by a host around another call) is
// polled inside the long passes, not only between Simplify's iterations, and
// a check that throws stops the work with the tree valid and of the same
// value.  A check is in force on the thread that put it there only.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "engine/interrupt.h"
#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::N;
using zeltest::V;

namespace {

// sin(x1 + i)^2 + cos(x1 + i)^2 + ... for i = 1..n, as one raw sum.
Expression Pairs(int n) {
  Expression s;
  s->SetOpType(SUM);
  for (int i = 1; i <= n; ++i) {
    s->AddNode(N(POWER, {N(SIN, {N(SUM, {V(1), C(i)})}), C(2)}));
    s->AddNode(N(POWER, {N(COS, {N(SUM, {V(1), C(i)})}), C(2)}));
  }
  return s;
}

struct Counter {
  int calls = 0;
  int stopat = -1;  // throw at this call
};

void Count(void* data) {
  auto* c = static_cast<Counter*>(data);
  if (++c->calls == c->stopat) throw std::runtime_error("interrupted");
}

TEST(Interrupt, SimplifyPollsItsCheckInsideThePasses) {
  Expression e = Pairs(20000);
  Counter c;
  Simplify(&e, Count, &c);
  EXPECT_TRUE(e->IsConstant()) << e->ToString();
  EXPECT_EQ(e->GetValue(), 20000);
  // a few iterations, but many more polls: every 4096 steps of a pass
  EXPECT_GT(c.calls, 20);
}

TEST(Interrupt, AThrowingCheckLeavesTheTreeValidAndOfTheSameValue) {
  Expression e = Pairs(5000);
  double x[1] = {0.7};
  const double before = e->Eval(x, 1);
  Counter c;
  c.stopat = 3;
  EXPECT_THROW(Simplify(&e, Count, &c), std::runtime_error);
  EXPECT_NEAR(e->Eval(x, 1), before, 1e-9 * before);
  // and the check is out of force afterwards: nothing polls it any more
  Simplify(&e);
  EXPECT_EQ(c.calls, 3);
}

TEST(Interrupt, AHostCanPutACheckInForceAroundDiffAndExpand) {
  Counter c;
  {
    InterruptCheckInForce scope(Count, &c);
    Expression p = Pairs(3000);
    Diff(p, 1);
    Expression q = (V(1) + V(2) + V(3)) ^ C(60);
    q->Expand();
  }
  EXPECT_GT(c.calls, 2);
  const int after = c.calls;
  Diff(Pairs(3000), 1);
  EXPECT_EQ(c.calls, after);
}

// Thread a simplifies with a check that, at its first call, waits until
// thread b has simplified a tree of its own without any check.  b's passes
// run while a's check is in force on a, and must not call it: a host's check
// (R's interrupt check) may run only on the thread that put it in force, and
// its data may be gone once that thread's call returns.
struct Paused {
  std::thread::id owner;
  std::atomic<bool> waiting{false}, released{false};
  std::atomic<int> elsewhere{0};  // calls on any thread but the owner
};

void PauseOnce(void* data) {
  auto* p = static_cast<Paused*>(data);
  if (std::this_thread::get_id() != p->owner) {
    ++p->elsewhere;
    return;
  }
  p->waiting = true;
  while (!p->released) std::this_thread::yield();
}

TEST(Interrupt, ACheckIsPolledOnlyOnTheThreadThatPutItInForce) {
  Paused p;
  Expression ea = Pairs(20000), eb = Pairs(20000);
  std::thread a([&] {
    p.owner = std::this_thread::get_id();
    Simplify(&ea, PauseOnce, &p);
  });
  while (!p.waiting) std::this_thread::yield();
  std::thread b([&] { Simplify(&eb); });
  b.join();
  p.released = true;
  a.join();
  EXPECT_EQ(p.elsewhere.load(), 0);
  EXPECT_EQ(ea->GetValue(), 20000);
  EXPECT_EQ(eb->GetValue(), 20000);
}

}  // namespace
