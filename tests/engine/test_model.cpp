// The expression model: operands, handles and child lists, node rewrites,
// structural equality, canonical orders and text renderings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

namespace {

// NaN is unequal even to itself, so the tests look for it with std::isnan instead of EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Operand --------------------------------------------------------------

TEST(Operand, ConstantValueAppliesCoefficientAndExponent) {
  // A constant reads as coeff * value^exponent: 2*3^2 = 18, then 2*3^3 = 54. GetSimpleValue gives
  // the bare 3.
  Operand o(3.0);
  o.coeff = 2;
  o.exponent = 2;
  EXPECT_EQ(o.GetValue(), 18);
  EXPECT_EQ(o.GetSimpleValue(), 3);
  EXPECT_TRUE(o.HasValue(18));
  o.exponent = 3;
  EXPECT_EQ(o.GetValue(), 54);
}

TEST(Operand, NumericTestsFailOnNaNAndNonConstants) {
  // A negative base with a fractional exponent gives NaN, not the real cube root -2, and every
  // numeric test must then answer false.
  Operand o(-8.0);
  o.exponent = 1.0 / 3;
  EXPECT_TRUE(std::isnan(o.GetValue()));
  EXPECT_FALSE(o.IsZero());
  EXPECT_FALSE(o.HasValue(-2));
  EXPECT_FALSE(o.IsLessThan(0));
  EXPECT_FALSE(o.IsGreaterThan(0));

  // Both tests hold at equality, so neither is the negation of the other.
  Operand five(5.0);
  EXPECT_TRUE(five.IsLessThan(5));
  EXPECT_TRUE(five.IsGreaterThan(5));

  Operand var(1, true);
  Operand sum(SUM, false);
  // Any number is below 1 or above -1, so false for both shows that variables and operators are
  // turned away by kind and not compared through a stored value.
  for (Operand *p : {&var, &sum}) {
    EXPECT_FALSE(p->IsZero());
    EXPECT_FALSE(p->HasValue(0));
    EXPECT_FALSE(p->IsLessThan(1));
    EXPECT_FALSE(p->IsGreaterThan(-1));
  }
}

TEST(Operand, SettersChangeTheKind) {
  // Setting a value makes a constant but leaves the variable index 4 in place; setting a name
  // makes it a variable again. Code must therefore ask for the kind and not infer it from the
  // index.
  Operand o(4, true);
  o.SetValue(2);
  EXPECT_TRUE(o.IsConstant());
  EXPECT_EQ(o.GetVarIndex(), 4);
  o.SetVarName("y");
  EXPECT_TRUE(o.IsVariable());
}

TEST(Operand, SubstituteVariableWithConstant) {
  // 3*x3^2 at x3 = 2 is 3*4 = 12. The whole result goes into the value, so coefficient and
  // exponent must return to 1 or they would be applied a second time.
  Operand o(3.0, 3, "x3");
  o.exponent = 2;
  Operand other = o;
  o.SubstituteVariableWithConstant(3, 2);
  EXPECT_TRUE(o.IsConstant());
  EXPECT_EQ(o.GetValue(), 12);
  EXPECT_EQ(o.coeff, 1);
  EXPECT_EQ(o.exponent, 1);
  EXPECT_EQ(o.varindex, -1);
  // Index 4 does not match x3, so the operand stays a variable.
  other.SubstituteVariableWithConstant(4, 2);
  EXPECT_TRUE(other.IsVariable());
}

TEST(Operand, DependenciesReadOutsideNumbers) {
  double outside = 5;
  // The operand is given the address of a pointer and reads through it on each call, so the change
  // from 5 to 7 shows without binding again. The pointer and the number must both outlive the
  // binding.
  double *src = &outside;
  Operand o(1, true);
  o.coeff = 9;
  o.SetDependencyOnOperand(1, &src);
  EXPECT_EQ(o.GetCoeff(), 5);
  outside = 7;
  EXPECT_EQ(o.GetCoeff(), 7);
  // Writes the number read outside, now 7, into the operand's own field.
  o.EnforceDependencyOnOperand();
  EXPECT_EQ(o.coeff, 7);

  // A constant whose coefficient is bound reads its stored value alone.
  Operand k(3.0);
  // The outside number is 7 here, so applying it would give 7*3 = 21 instead of 3.
  k.SetDependencyOnOperand(1, &src);
  EXPECT_EQ(k.GetValue(), 3);

  double four = 4;
  double *fsrc = &four;
  Operand bound(0.0);
  // In this int form 0 binds the value, 1 the coefficient and 2 the exponent.
  bound.SetDependencyOnOperand(0, &fsrc);
  EXPECT_EQ(bound.GetValue(), 4);
  bound.EnforceDependencyOnOperand();
  EXPECT_EQ(bound.value, 4);

  // The named kinds are the field's numbers; kind k of the int form is k + 1.
  for (Dependency which : {kValueDependency, kCoeffDependency, kExponentDependency}) {
    Operand named(2.0), numbered(2.0);
    named.SetDependencyOnOperand(which, &fsrc);
    numbered.SetDependencyOnOperand(static_cast<int>(which) - 1, &fsrc);
    EXPECT_EQ(named.dependency, static_cast<int>(which));
    EXPECT_EQ(named.dependency, numbered.dependency);
    EXPECT_EQ(named.GetValue(), numbered.GetValue());
    EXPECT_EQ(named.GetCoeff(), numbered.GetCoeff());
    EXPECT_EQ(named.GetExponent(), numbered.GetExponent());
  }
}

// The operator table: every code has a kind, the functions' R names read
// back as their codes (cot and coth are no R functions), and each function's
// builders make a node of that code.
TEST(OperatorTable, KindsNamesAndBuildersAgree) {
  // The loop relies on the codes from SUM to LOG10 having no gaps; a code without a table entry
  // stops the test.
  int functions = 0;
  for (int code = SUM; code <= LOG10; ++code) {
    ASSERT_NE(KindOf(code), kUnknown) << "code " << code;
    if (!IsFunction(code)) continue;
    ++functions;
    EXPECT_TRUE(IsUnary(code));
    const std::string name = OperatorRName(code);
    EXPECT_EQ(name, OperatorPrefix(code)) << "a function prints as its R name";
    // cot and coth have a printed name that does not read back, so the lookup must give -1 for
    // these two and the code itself for the others.
    EXPECT_EQ(FunctionFromRName(name.c_str()), code == COT || code == COTH ? -1 : code) << name;
    // The argument is a variable because a constant could be folded, and the node would then no
    // longer carry the function's code.
    Expression copied = CopyingBuilderOf(code)(V(1));
    Expression linked = LinkingBuilderOf(code)(V(1));
    EXPECT_EQ(copied->GetOpType(), code) << name;
    EXPECT_EQ(linked->GetOpType(), code) << name;
    EXPECT_EQ(copied->ToString(), name + "(x1)");
  }
  // Pins the number of functions the loop met, so a function whose kind is lost from the table
  // does not just get skipped.
  EXPECT_EQ(functions, 23);
  EXPECT_EQ(KindOf(LOG10 + 1), kUnknown);
  EXPECT_EQ(KindOf(-1), kUnknown);
  EXPECT_FALSE(IsUnary(SUM));
  EXPECT_TRUE(IsUnary(MINUS));
  // Operators, the empty text and other spellings give -1; "Log" shows that case matters.
  for (const char *notread : {"+", "cot", "coth", "f", "", "Log"})
    EXPECT_EQ(FunctionFromRName(notread), -1) << notread;
  EXPECT_EQ(FunctionFromRName(nullptr), -1);
  // A code that is no function has no builder and no numeric rule.
  EXPECT_THROW(CopyingBuilderOf(SUM), InternalError);
  EXPECT_THROW(LinkingBuilderOf(OTHER), InternalError);
  EXPECT_THROW(EvalFunction(VAR, 1, 2), InternalError);
}

TEST(Operand, EqualityIsExact) {
  // c differs from 2 by only 1e-10 and must still be unequal: this operator applies no tolerance.
  Operand a(2.0), b(2.0), c(2.0000000001);
  EXPECT_TRUE(a == a);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
}

// An input and the answers expected from is_integer, is_even and is_odd.
struct IntCase {
  double x;
  bool integer, even, odd;
};

// Being near a whole number is enough within a small tolerance: 4 + 5e-9 passes and 4 - 1e-8 does
// not. Whole numbers beyond the 32-bit int range, such as 3e9, fail as well. The parity tests are
// not opposites: -3 and -1e-9 count as integers but as neither even nor odd.
TEST(Operand, IntegerParityTests) {
  const IntCase cases[] = {
      {4 + 5e-9, true, true, false},
      {4 - 1e-8, false, false, false},
      {-3, true, false, false},
      {-4, true, true, false},
      {3, true, false, true},
      {3e9, false, false, false},
      {-1e-9, true, false, false},
      {kNaN, false, false, false},
      {1e300, false, false, false},
      {-2147483647.0, true, false, false},
      {std::numeric_limits<double>::infinity(), false, false, false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(is_integer(c.x), c.integer);
    EXPECT_EQ(is_even(c.x), c.even);
    EXPECT_EQ(is_odd(c.x), c.odd);
  }
  EXPECT_EQ(ZelNearZero(), 1e-10);
  EXPECT_EQ(ZelInfinity(), 1e10);
}

// Names are kept once: equal texts give equal names, whatever their length
// or bytes, and a name's text stays where it is while others are added.
TEST(Operand, NamesAreInterned) {
  // A default name equals the empty text, and writing it to a stream adds nothing.
  Name x = std::string("alpha"), y = "alpha", z = "beta", e;
  EXPECT_TRUE(x == y);
  EXPECT_TRUE(x != z);
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(e == std::string());
  EXPECT_EQ(x.str(), "alpha");
  EXPECT_TRUE(x == "alpha");
  EXPECT_TRUE(std::string("beta") == z);
  EXPECT_TRUE("beta" == z);
  std::ostringstream os;
  os << z << e << x;
  EXPECT_EQ(os.str(), "betaalpha");
  // The address is kept, not the text: after 100000 further names EXPECT_EQ compares the two
  // pointers, and EXPECT_STREQ checks that the bytes behind them are unchanged.
  const char *text = x.c_str();
  std::vector<Name> many;
  for (int i = 0; i < 100000; ++i) many.push_back("name" + std::to_string(i));
  EXPECT_TRUE(many[99999] == "name99999");
  EXPECT_EQ(text, x.c_str());
  EXPECT_STREQ(text, "alpha");
  std::string const big(3u << 20, 'q');  // longer than a block of the table
  // Adding an empty literal builds a second string with the same 3145728 characters, so the names
  // can be equal only through their text.
  Name b = big, b2 = big + "";
  EXPECT_TRUE(b == b2);
  EXPECT_EQ(b.size(), big.size());
  EXPECT_EQ(b.str(), big);
  // The length 3 is passed because a string made from the literal alone would end at the zero byte
  // and hold just "a".
  std::string const nul("a\0b", 3);
  Name m = nul;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m == nul);
  EXPECT_TRUE(m != Name("a"));
  Operand v(1.0, 1, "alpha");
  EXPECT_TRUE(v.varname == x);
  EXPECT_EQ(v.GetVarName(), "alpha");
}

// Bounds, labels and outside sources live in a record of their own: absent,
// they read as their defaults; copies take the label and sources but not
// the bounds, assignments take all three and leave the node's fast tree.
TEST(Operand, RarelyUsedFieldsKeepTheirCopySemantics) {
  // Nothing has been set yet, so these reads must give the defaults: bounds of -1e10 and 1e10, no
  // label and no source.
  Operand o;
  EXPECT_EQ(o.GetLB(), -ZelInfinity());
  EXPECT_EQ(o.GetUB(), ZelInfinity());
  EXPECT_TRUE(o.GetOpLabel().empty());
  EXPECT_EQ(o.GetCoeffSource(), nullptr);
  double k = 5;
  double *p = &k;
  o.SetDependencyOnOperand(kCoeffDependency, &p);
  o.SetLB(-2);
  o.SetUB(3);
  o.SetOpLabel("f");
  // The copy constructor and the assignment below differ on purpose in what they take: the copy
  // falls back to the default bounds, while the assigned operand gets -2 and 3.
  Operand copied(o);
  EXPECT_EQ(copied.GetCoeff(), 5);
  EXPECT_EQ(copied.GetOpLabel(), "f");
  EXPECT_EQ(copied.GetLB(), -ZelInfinity());
  EXPECT_EQ(copied.GetUB(), ZelInfinity());
  Operand assigned;
  assigned = o;
  EXPECT_EQ(assigned.GetLB(), -2);
  EXPECT_EQ(assigned.GetUB(), 3);
  EXPECT_EQ(assigned.GetCoeff(), 5);
  // Assigning an operand that has none of these fields must clear the target's, not leave the old
  // bounds and label standing.
  assigned = Operand();
  EXPECT_EQ(assigned.GetLB(), -ZelInfinity());
  EXPECT_TRUE(assigned.GetOpLabel().empty());

  Expression n = N(SUM, {V(1), C(2)});
  // GetFastEvalTree builds the tree on demand; FastEvalTreeIfBuilt only reports it, so the checks
  // cannot create what they look for.
  n->GetFastEvalTree();
  ASSERT_NE(n->FastEvalTreeIfBuilt(), nullptr);
  // The cast selects Operand's assignment, which replaces the operand part of the node and not its
  // children. The fast tree belongs to the node and has to survive this, or nothing would free it.
  static_cast<Operand &>(*n) = o;
  EXPECT_NE(n->FastEvalTreeIfBuilt(), nullptr);  // still owned, freed with n
  static_cast<Operand &>(*n) = Operand(SUM, false);
  EXPECT_NE(n->FastEvalTreeIfBuilt(), nullptr);
  n->DeleteFastEvalTree();
  EXPECT_EQ(n->FastEvalTreeIfBuilt(), nullptr);
}

// Nodes made and freed on several threads at once (their memory is shared
// among threads) keep their values and counts.
TEST(Handle, NodesOfSeveralThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<double> sums(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &sums] {
      // The sum dies at the end of each round, so every thread keeps freeing nodes while the
      // others make theirs.
      for (int round = 0; round < 20; ++round) {
        Expression s = N(SUM, {});
        for (int i = 0; i < 2000; ++i) s->AddNode(C(t * 10000 + i));
        // Removes the term t*10000. For t = 1 the other 1999 terms add up to 19990000 + 1999000 =
        // 21989000, which a double holds exactly.
        s->DeleteNode(0);
        double total = 0;
        for (auto const &k : s->nodes) total += k->GetValue();
        sums[static_cast<size_t>(t)] = total;
      }
    });
  // All threads must have ended before sums is read.
  for (auto &th : threads) th.join();
  for (int t = 0; t < 4; ++t)  // the terms t*10000 + 1 .. t*10000 + 1999
    EXPECT_EQ(sums[static_cast<size_t>(t)], 1999.0 * t * 10000 + 1999.0 * 1000);
}

// Nodes made one after the other lie together in memory even when the nodes
// before them were freed in a scattered order, so that walking a large tree
// reads few pages.  (Builds with a memory checker give every node its own
// allocation.)
TEST(Handle, NewNodesLieTogetherAfterScatteredFrees) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "nodes come from the general allocator here";
#endif
  std::vector<Expression> old;
  for (int i = 0; i < 200000; ++i) old.push_back(C(i));
  // free every node but one in 97, in a scattered order
  for (size_t k = 0; k < old.size(); ++k) {
    // 7919 is prime and does not divide 200000, so k*7919 modulo the size reaches every index
    // exactly once, in scattered order.
    const size_t at = (k * 7919) % old.size();
    // Indexes divisible by 97 stay alive, 2062 nodes in all, spread over the whole range of the
    // old ones.
    if (at % 97 != 0) old[at] = Expression::Empty();
  }
  std::vector<Expression> made;
  for (int i = 0; i < 4000; ++i) made.push_back(C(i + 0.5));
  std::vector<std::uintptr_t> blocks;
  // Dropping the low 16 bits of the address leaves the number of the 64 kB block the node lies in.
  for (auto const &e : made) blocks.push_back(reinterpret_cast<std::uintptr_t>(e.Get()) >> 16);
  // std::unique removes only neighbouring duplicates, so the block numbers have to be sorted
  // first.
  std::sort(blocks.begin(), blocks.end());
  const auto distinct = std::unique(blocks.begin(), blocks.end()) - blocks.begin();
  // 4000 nodes fill a few 64 kB blocks; one list of freed slots for all
  // would spread them over most of the 220 or so the old nodes took
  const auto fill = static_cast<std::ptrdiff_t>(4000 * sizeof(BasicExpression) / 65536);
  // fill is rounded down; the factor 2 and the 4 extra blocks leave room for partly used ones.
  // With nodes of 72 bytes, say, fill would be 4 and the limit 12.
  EXPECT_LE(distinct, 2 * fill + 4);
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->GetValue(), i + 0.5);
}

// ---- Handles and child lists ------------------------------------------------

TEST(Handle, SharingAndRelease) {
  // A default handle is not empty: it holds a new constant 0 with itself as the only holder.
  Expression e;
  EXPECT_TRUE(e->IsConstant());
  EXPECT_EQ(e->GetValue(), 0);
  EXPECT_EQ(e.UseCount(), 1);
  {
    Expression f(e);
    EXPECT_EQ(e.UseCount(), 2);
    // Destroy gives up f's share early. The destructor at the end of the block must not release it
    // again, or the count checked after the block would be too low.
    f.Destroy();
    EXPECT_TRUE(f.IsEmpty());
    EXPECT_EQ(e.UseCount(), 1);
  }
  EXPECT_EQ(e.UseCount(), 1);
  Expression g(e);
  // Setting a handle to itself, or to another handle of the same node, must neither free the node
  // nor change the count, which stays at 2 for e and g.
  e.SetTo(e);
  e.SetTo(g);
  EXPECT_EQ(e.UseCount(), 2);
  // An empty handle has no node to count, so copying it must simply give another empty one.
  Expression empty = Expression::Empty();
  Expression copy(empty);
  EXPECT_TRUE(copy.IsEmpty());
}

TEST(Handle, MoveLeavesTheSourceEmpty) {
  // A move hands the share over, so the count stays 1 and does not pass through a second holder.
  Expression e(3.0);
  Expression f(std::move(e));
  EXPECT_TRUE(e.IsEmpty());  // NOLINT: checking the moved-from state
  EXPECT_EQ(f.UseCount(), 1);
  Expression g(1.0);
  Expression h(g);
  // The target's old node is released by the move, which leaves h as its only holder.
  g = std::move(f);
  EXPECT_EQ(g->GetValue(), 3);
  EXPECT_EQ(h.UseCount(), 1);
  // Moving a handle onto itself must keep its node, not empty it.
  h = std::move(h);
  EXPECT_EQ(h->GetValue(), 1);
}

TEST(Handle, SetToCopyOfSelfAndOfOwnChild) {
  Expression e(2.0);
  Expression other(e);
  BasicExpression *old = e.Get();
  // Copying from itself still makes a new node; the old one then belongs to other alone.
  e.SetToCopyOf(e);
  EXPECT_NE(e.Get(), old);
  EXPECT_EQ(other.UseCount(), 1);
  EXPECT_EQ(e->GetValue(), 2);

  // e's node is freed by the release; the child was copied first.
  Expression s = N(SUM, {V(1), N(SIN, {V(2)})});
  // The argument is a handle stored inside the very node that s is about to release.
  s.SetToCopyOf(*s->GetNodePtr(1));
  EXPECT_EQ(s->optype, SIN);
  EXPECT_EQ(s->GetNode(0)->varindex, 2);
  EXPECT_EQ(s.UseCount(), 1);
}

TEST(Handle, AssigningAChildOfTheHeldNodeIsSafe) {
  Expression s = N(SUM, {V(1), V(2)});
  // GetNode returns a handle of its own, which keeps the child alive while the old sum is
  // released.
  s = s->GetNode(1);
  EXPECT_EQ(s->varindex, 2);
  EXPECT_EQ(s.UseCount(), 1);
  Expression t = N(SUM, {N(SIN, {V(3)}), V(2)});
  // GetNodePtr points into the old sum's child list, so the assignment must take hold of the child
  // before it lets the sum go; the other order would read freed memory.
  t = *t->GetNodePtr(0);
  EXPECT_EQ(t->optype, SIN);
  EXPECT_EQ(t.UseCount(), 1);
}

TEST(ChildList, DeleteNode) {
  Expression a = V(1), b = V(2), c = V(3);
  // Each child now has two holders, the local handle and the list.
  Expression n = N(SUM, {a, b, c});
  EXPECT_EQ(b.UseCount(), 2);
  // Removing the middle child releases only the list's share of b and moves x3 down to index 1.
  EXPECT_TRUE(n->DeleteNode(1));
  EXPECT_EQ(b.UseCount(), 1);
  EXPECT_EQ(a.UseCount(), 2);
  ASSERT_EQ(n->GetSize(), 2);
  EXPECT_EQ(n->GetNode(1)->varindex, 3);
  // An index outside the list, negative ones included, returns false and changes nothing.
  EXPECT_FALSE(n->DeleteNode(3));
  EXPECT_FALSE(n->DeleteNode(-1));
  EXPECT_EQ(n->GetSize(), 2);
}

TEST(ChildList, AddNodeTwiceSharesOneChild) {
  // The count reaches 3 from the local handle and two list entries for one node. AddCopyOfNode
  // makes a new node, so x's count stays as it was.
  Expression x = V(1);
  Expression n = N(PRODUCT, {});
  n->AddNode(x);
  n->AddNode(x);
  EXPECT_EQ(x.UseCount(), 3);
  n->AddCopyOfNode(x);
  EXPECT_EQ(x.UseCount(), 3);
  EXPECT_EQ(n->GetNode(2).UseCount(), 2);  // the copy and the temporary
}

// The child list keeps one child in place and moves to an array from the
// second on; every vector operation keeps the counters exact through both.
TEST(ChildList, VectorOperationsAcrossTheInlineChild) {
  Expression a = V(1), b = V(2), c = V(3), d = V(4);
  // Spells the list as its variable indexes, so contents and order are checked in one comparison.
  auto ids = [](Expression const &n) {
    std::string s;
    for (auto const &k : n->nodes) s += std::to_string(k->varindex);
    return s;
  };
  Expression n = N(SUM, {});
  EXPECT_TRUE(n->nodes.empty());
  n->nodes.push_back(a);
  EXPECT_EQ(n->nodes.capacity(), 1u);
  // The argument refers to an element of the list that is being moved to larger storage, so it
  // must be secured before the old place is given up.
  n->nodes.push_back(n->nodes[0]);  // its own child, while the list grows
  n->nodes.push_back(n->nodes.back());
  EXPECT_EQ(ids(n), "111");
  EXPECT_EQ(a.UseCount(), 4);
  // Puts x2 after the first element, giving 1211; the next line inserts a copy of that element at
  // the front, giving 21211.
  n->nodes.insert(n->nodes.begin() + 1, b);
  n->nodes.insert(n->nodes.begin(), n->nodes[1]);
  EXPECT_EQ(ids(n), "21211");
  // Erases positions 1 and 2, the end being exclusive, so 21211 becomes 211 and b loses one of its
  // two entries.
  n->nodes.erase(n->nodes.begin() + 1, n->nodes.begin() + 3);
  EXPECT_EQ(ids(n), "211");
  EXPECT_EQ(b.UseCount(), 2);
  std::vector<Expression> more{c, d};
  n->nodes.insert(n->nodes.end(), more.begin(), more.end());
  // The range lies in the list it is inserted into: the last two elements of 21134 go to the
  // front, giving 3421134, although the insertion shifts them.
  n->nodes.insert(n->nodes.begin(), n->nodes.begin() + 3, n->nodes.end());
  EXPECT_EQ(ids(n), "3421134");
  // Sorting moves handles about inside the list, and no share may be lost: c is still held by its
  // local handle, by more and by two entries, 4 in all.
  std::stable_sort(n->nodes.begin(), n->nodes.end(), [](Expression const &x, Expression const &y) {
    return x->varindex < y->varindex;
  });
  EXPECT_EQ(ids(n), "1123344");
  EXPECT_EQ(c.UseCount(), 4);

  // Copies, moves and vectors; the list a move leaves behind is empty.
  NodeList<BasicExpression> copy(n->nodes);
  EXPECT_EQ(c.UseCount(), 6);
  std::vector<Expression> asvector = copy;
  EXPECT_EQ(asvector.size(), 7u);
  NodeList<BasicExpression> moved(std::move(copy));
  EXPECT_TRUE(copy.empty());  // NOLINT: checking the moved-from state
  // Assigning a vector releases the seven children taken over from copy before only d is left.
  moved = std::vector<Expression>{d};
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(c.UseCount(), 6);  // n and asvector
  asvector.clear();
  more.clear();
  // After the swap n has the single x4 and moved has the seven children; counts do not change, as
  // only the lists trade places.
  moved.swap(n->nodes);
  EXPECT_EQ(ids(n), "4");
  EXPECT_EQ(moved.size(), 7u);
  moved = n->nodes;  // the last holder of the other children lets go
  EXPECT_EQ(a.UseCount(), 1);
  EXPECT_EQ(d.UseCount(), 3);
  n->nodes.pop_back();
  moved.clear();
  EXPECT_EQ(d.UseCount(), 1);
  EXPECT_TRUE(n->nodes.empty());
  EXPECT_TRUE(moved.empty());
}

// Every accessor has one code for an empty list and another for an index out of range, so the code
// alone tells which call failed and why.
struct AccessError {
  int size;
  int index;
  int method;  // 0 GetNode, 1 GetCopyOfNode, 2 GetNodePtr
  unsigned long code;
  const char *condition;
  const char *description;
};

TEST(ChildList, AccessErrors) {
  const AccessError cases[] = {
      {0, 0, 0, 30, "nodes.size()==0", "vector of nodes is empty"},
      {2, 2, 0, 32, "i>=nodes.size()", "not enough nodes in vector"},
      {2, -1, 0, 32, "i>=nodes.size()", "not enough nodes in vector"},
      {0, 0, 1, 31, "nodes.size()==0", "vector of nodes is empty"},
      {1, 1, 1, 35, "i>=nodes.size()", "not enough nodes in vector"},
      {0, 0, 2, 33, "nodes.size()==0", "vector of nodes is empty"},
      {1, 5, 2, 34, "i>=nodes.size()", "not enough nodes in vector"},
  };
  const char *methods[] = {"GetNode", "GetCopyOfNode", "GetNodePtr"};
  for (auto const &c : cases) {
    // Size 0 is tested on a variable, which has no children, and the other sizes on a sum filled
    // just below.
    Expression n = c.size == 0 ? V(1) : N(SUM, {});
    for (int i = 0; i < c.size; ++i) n->AddNode(V(i + 1));
    try {
      if (c.method == 0) n->GetNode(c.index);
      if (c.method == 1) n->GetCopyOfNode(c.index);
      if (c.method == 2) n->GetNodePtr(c.index);
      // Reached only if the accessor did not throw.
      ADD_FAILURE() << "no error for code " << c.code;
    } catch (ErrNotPermitted const &e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.classname, "Tree");
      EXPECT_EQ(e.method, methods[c.method]);
      EXPECT_EQ(e.condition, c.condition);
      EXPECT_EQ(e.description, c.description);
      EXPECT_EQ(e.contact, ZelContact);
    }
  }
}

TEST(Copies, ShallowSharesChildrenDeepDoesNot) {
  Expression x = V(1);
  Expression s = N(SUM, {x, V(2)}, 3);
  // Copies only the node: the new sum has its own coefficient but the same children, so the 5 set
  // through it shows in x.
  Expression shallow = Expression::Adopt(new BasicExpression(*s));
  EXPECT_EQ(shallow->GetCoeff(), 3);
  shallow->GetNode(0)->SetCoeff(5);
  EXPECT_EQ(x->GetCoeff(), 5);

  // The second argument asks for copies of the whole tree, so the 7 does not reach x, which keeps
  // its 5.
  Expression deep = Expression::Adopt(new BasicExpression(s, true));
  deep->GetNode(0)->SetCoeff(7);
  EXPECT_EQ(x->GetCoeff(), 5);

  // A subtree shared by two parents is copied twice.
  Expression shared = N(SIN, {V(3)});
  Expression twice = N(PRODUCT, {shared, shared});
  Expression copy;
  // Sharing is not preserved by a deep copy: the one sin(x3) node becomes two, and changing the
  // first leaves both the second and the original alone.
  copy.SetToCopyOf(twice);
  EXPECT_NE(copy->GetNode(0).Get(), copy->GetNode(1).Get());
  copy->GetNode(0)->SetCoeff(2);
  EXPECT_EQ(copy->GetNode(1)->GetCoeff(), 1);
  EXPECT_EQ(shared->GetCoeff(), 1);
}

TEST(Copies, RecursiveDestroyKeepsSharedChildren) {
  Expression keep = N(SIN, {V(2)});
  Expression root = N(SUM, {V(1), keep});
  // Destroying the tree empties root and gives up its share of sin(x2), but must not go on into
  // that node's own children while keep still holds it.
  RecursiveDestroy(&root);
  EXPECT_TRUE(root.IsEmpty());
  EXPECT_EQ(keep.UseCount(), 1);
  EXPECT_EQ(keep->GetNode(0)->varindex, 2);
  RecursiveDestroy(&root);  // empty: nothing happens
}

// ---- Coefficient rewrites ---------------------------------------------------

TEST(Rewrites, ConsolidateProductCoeffs) {
  // The factors' coefficients are gathered on the product: 2*3*0.5 = 3, with each factor reset to
  // 1.
  Expression p = N(PRODUCT, {V(1, 3), V(2, 0.5)}, 2);
  p->ConsolidateProductCoeffs();
  EXPECT_EQ(p->GetCoeff(), 3);
  EXPECT_EQ(p->GetNode(0)->GetCoeff(), 1);
  EXPECT_EQ(p->GetNode(1)->GetCoeff(), 1);

  // 1e-6 * 1e-5 = 1e-11 lies below the 1e-10 of ZelNearZero, and the product turns into the
  // constant 0 without children.
  Expression tiny = N(PRODUCT, {V(1, 1e-5), V(2)}, 1e-6);
  tiny->ConsolidateProductCoeffs();
  EXPECT_TRUE(tiny->IsConstant());
  EXPECT_EQ(tiny->GetValue(), 0);
  EXPECT_EQ(tiny->GetSize(), 0);
}

TEST(Rewrites, DistributeCoeffOverSum) {
  // 2*(x + 3*(y + z)) -> 2x + (6y + 6z)
  Expression inner = N(SUM, {V(2), V(3)}, 3);
  Expression s = N(SUM, {V(1), inner}, 2);
  // The 2 reaches the inner sum and makes its coefficient 2*3 = 6, which is then passed on to x2
  // and x3 in turn.
  s->DistributeCoeffOverSum();
  EXPECT_EQ(s->ToString(), "(2*x1)+((6*x2)+(6*x3))");
  // Distributing over a sum must do nothing to a product: multiplying each factor by 2 would give
  // 4*x1*x2.
  Expression p = N(PRODUCT, {V(1), V(2)}, 2);
  p->DistributeCoeffOverSum();
  EXPECT_EQ(p->GetCoeff(), 2);
  Expression one = N(SUM, {V(1, 4)});
  one->DistributeCoeffOverSum();
  EXPECT_EQ(one->GetNode(0)->GetCoeff(), 4);
}

TEST(Rewrites, DistributeCoeffOverProduct) {
  // In a product the coefficient may go to one factor only, and the first one takes it.
  Expression p = N(PRODUCT, {V(1), V(2)}, 2);
  p->DistributeCoeffOverProduct();
  EXPECT_EQ(p->ToString(), "(2*x1)*(x2)");
  // 2*((3*(u*v))*w) -> ((6u*v)*w)
  Expression uv = N(PRODUCT, {V(1), V(2)}, 3);
  Expression q = N(PRODUCT, {uv, V(3)}, 2);
  // The 2 lands on the first factor, itself a product, as 2*3 = 6 and is pushed on down to x1.
  q->DistributeCoeffOverProduct();
  EXPECT_EQ(q->ToString(), "((6*x1)*(x2))*(x3)");
  Expression empty = N(PRODUCT, {}, 2);
  empty->DistributeCoeffOverProduct();
  EXPECT_EQ(empty->GetCoeff(), 2);  // nowhere to put it: kept
}

TEST(Rewrites, OneAndZeroAreSeenByEveryHolder) {
  Expression s = N(SUM, {V(1), V(2)}, 4);
  Expression other(s);
  // The node is rewritten, not the handle, so other sees the change too. The old coefficient 4 has
  // to go along with the children, or the value would read as 4.
  s->One();
  EXPECT_TRUE(other->IsConstant());
  EXPECT_EQ(other->GetValue(), 1);
  EXPECT_EQ(other->GetSize(), 0);
  other->Zero();
  EXPECT_EQ(s->GetValue(), 0);
}

TEST(Rewrites, EnforceDependencyOnLeavesOnly) {
  double four = 4, nine = 9;
  double *fp = &four;
  double *np = &nine;
  Expression k = C(0);
  k->SetDependencyOnOperand(0, &fp);
  Expression s = N(SUM, {V(1), k});
  s->coeff = 2;
  // The sum's coefficient is bound as well, yet it must keep its 2: enforcing over a tree writes
  // the outside numbers only into leaves, here the constant k.
  s->SetDependencyOnOperand(1, &np);
  s->EnforceDependency();
  EXPECT_EQ(k->value, 4);
  EXPECT_EQ(s->coeff, 2);
}

// ---- Equality and order -----------------------------------------------------

struct EqCase {
  Expression a, b;
  // The answers expected from IsEqualToNoCoeff and from IsEqualTo.
  bool nocoeff, full;
};

// Only the top node's coefficient is ignored: x1 + x2 matches 3*(x1 + x2), but x1 + 2*x2 does not
// match x1 + x2. Likewise two bare constants match whatever their values, while constants deeper
// down must agree. Children are compared in order, so x1 + x2 differs from x2 + x1, and a NaN
// exponent never matches.
TEST(Equality, Table) {
  const EqCase cases[] = {
      {C(2), C(5), true, false},
      {C(2), C(2), true, true},
      {V(1, 2), V(1, 3), true, false},
      {V(1, 1, 2), V(1), false, false},
      {V(1), V(2), false, false},
      {N(SIN, {N(SUM, {V(1), C(1)})}), N(SIN, {N(SUM, {V(1), C(2)})}), false, false},
      {N(SUM, {V(1), V(2)}), N(SUM, {V(1), V(2)}, 3), true, false},
      {N(SUM, {V(1), V(2, 2)}), N(SUM, {V(1), V(2)}), false, false},
      {L("f", {V(1)}), L("g", {V(1)}), false, false},
      {L("f", {V(1)}), L("f", {V(1)}), true, true},
      {N(SUM, {V(1), V(2)}), N(SUM, {V(2), V(1)}), false, false},
      {V(1, 1, kNaN), V(1, 1, kNaN), false, false},
      {C(1), V(1), false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto const &c = cases[i];
    EXPECT_EQ(c.a->IsEqualToNoCoeff(c.b), c.nocoeff);
    // The operator on nodes is the comparison without coefficients, so 2*x1 == 3*x1 holds; use
    // IsEqualTo where the factor matters.
    EXPECT_EQ(*c.a == *c.b, c.nocoeff);
    EXPECT_EQ(c.a->IsEqualTo(c.b), c.full);
  }
  // Against a number IsEqualTo is exact, while HasValue accepts the difference of 1e-12.
  EXPECT_FALSE(C(2 + 1e-12)->IsEqualTo(2.0));
  EXPECT_TRUE(C(2 + 1e-12)->HasValue(2.0));
  EXPECT_FALSE(V(2)->IsEqualTo(2.0));
}

// Every text is followed by a space, so the expected strings end with one.
std::string Joined(std::vector<Expression> const &v) {
  std::string s;
  for (auto const &e : v) s += e->ToString() + " ";
  return s;
}

TEST(Order, ProductAndSumOrders) {
  std::vector<Expression> prod = {V(3), N(SIN, {V(1)}), C(4), V(1, 1, 2), V(2)};
  // Products put the constant first and functions last; between them x1^2 comes after x3, so the
  // exponent counts before the variable's index.
  std::stable_sort(prod.begin(), prod.end(), NodeOrder());
  EXPECT_EQ(Joined(prod), "4 x2 x3 x1^2 sin(x1) ");

  std::vector<Expression> sum = {V(1, 1, 2), V(2, 1, 0.5), C(7), V(3), N(COS, {V(1)})};
  // Sums order the variables differently: here they run from x3 down to x1, although their
  // exponents read 1, 0.5 and 2.
  std::stable_sort(sum.begin(), sum.end(), NodeOrderSum());
  EXPECT_EQ(Joined(sum), "7 x3 x2^0.5 x1^2 cos(x1) ");
}

TEST(Order, NaNExponentsStillGiveAStrictWeakOrder) {
  std::vector<Expression> v;
  // Three variables are mixed with exponents 1 to 4 and 0, and every fourth exponent is NaN. Under
  // a plain less-than NaN would seem equivalent to every number, which breaks the order std::sort
  // depends on.
  for (int i = 0; i < 40; ++i) v.push_back(V(1 + i % 3, 1, (i % 4 == 0) ? kNaN : i % 5));
  std::sort(v.begin(), v.end(), NodeOrder());
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), NodeOrder()));
  std::sort(v.begin(), v.end(), NodeOrderSum());
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), NodeOrderSum()));
  // The sum order puts NaN exponents at the end.
  EXPECT_TRUE(std::isnan(v.back()->GetExponent()));
}

// ---- Renderings -------------------------------------------------------------

TEST(Render, LeafText) {
  struct Case {
    Expression e;
    const char *text;
  };
  // The index -1 marks a variable that was not found; it has no name here, so a placeholder text
  // is printed in its place.
  Expression notfound2 = V(1, 2);
  notfound2->varindex = -1;
  Expression notfound3 = V(1, 2, 3);
  notfound3->varindex = -1;
  Expression notfound1 = V(1);
  notfound1->varindex = -1;
  // A zero coefficient prints as 0 whatever the exponent or name, and a coefficient or exponent of
  // 1 is left out. Constants print their full value, so 2*3^2 gives 18, with six significant
  // digits for 1/3.
  const Case cases[] = {
      {V(1), "x1"},
      {V(1, 2), "2*x1"},
      {V(1, 1, 2), "x1^2"},
      {V(1, -1, 0.5), "-1*x1^0.5"},
      {V(1, 0, 7), "0"},
      {C(3.5), "3.5"},
      {C(3, 2, 2), "18"},
      {V(4, 1, 1, "y"), "y"},
      {V(4, 0, 1, "y"), "0"},
      {notfound2, "2*__var_not_found_"},
      {notfound3, "2*_var_not_found_^3"},
      {notfound1, "_var_not_found_"},
      {C(1.0 / 3), "0.333333"},
      {C(1e10), "1e+10"},
      {C(100), "100"},
  };
  for (auto const &c : cases) EXPECT_EQ(c.e->ToString(), c.text);
}

TEST(Render, ExpressionText) {
  struct Case {
    Expression e;
    const char *text;
  };
  // Every operand is put in parentheses, and a coefficient other than 1 wraps the whole text once
  // more. Unlike a leaf, an operator with coefficient 0 is still written out. Labelled nodes put
  // the label between several children but in front of a single one; a sum with one child and the
  // code 99 have no text of their own and print UNKNOWNOP.
  const Case cases[] = {
      {N(SUM, {V(1), C(2)}), "(x1)+(2)"},
      {N(SUM, {V(1), V(2)}, 3), "(3*((x1)+(x2)))"},
      {N(PRODUCT, {V(1), N(POWER, {V(2), C(2)})}), "(x1)*((x2)^(2))"},
      {N(SIN, {V(1)}), "sin(x1)"},
      {N(MINUS, {V(1)}), "-(x1)"},
      {N(PLUS, {V(1)}), "(x1)"},
      {N(LOG, {}), "log(NOARG)"},
      {L("max", {V(1), V(2), V(3)}), "(x1)max(x2)max(x3)"},
      {L("max", {V(1)}), "max(x1)"},
      {N(SUM, {V(1)}), "UNKNOWNOP(x1)"},
      {N(SIN, {V(1)}, -2), "(-2*(sin(x1)))"},
      {N(PRODUCT, {C(2), V(1, 1, 1, "x")}), "(2)*(x)"},
      {N(SUM, {V(1), V(2)}, 0), "(0*((x1)+(x2)))"},
      {N(99, {V(1), V(2)}), "(x1)UNKNOWNOP(x2)"},
      {N(DIFFERENCE, {V(1), V(2), V(3)}), "(x1)-(x2)-(x3)"},
      {N(SQRT, {N(FRACTION, {V(1), V(2)})}), "sqrt((x1)/(x2))"},
  };
  for (auto const &c : cases) EXPECT_EQ(c.e->ToString(), c.text);
}

TEST(Render, PrintTree) {
  Expression e = N(SUM, {V(1), N(PRODUCT, {V(2, 3), N(SIN, {V(3)})})});
  // The arguments are the starting indent and the step per level. Operators print as their numeric
  // codes, and a comma follows each child except the last of its parent.
  EXPECT_EQ(e->PrintTree(0, 2),
            "OP[0](\n"
            "  x1,\n"
            "  OP[2](\n"
            "    3*x2,\n"
            "    OP[9](\n"
            "      x3\n"
            "    )\n"
            "  )\n"
            ")");
  // A leaf has no levels below it, so only the starting indent of 3 shows.
  EXPECT_EQ(V(1)->PrintTree(3, 2), "   x1");
}

}  // namespace
