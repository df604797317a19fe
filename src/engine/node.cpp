// The node: constructors, copies, destruction and the in-place coefficient
// rewrites.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/fastexpression.h"
#include "engine/power_rules.h"

namespace zel {

// ---- node slabs -----------------------------------------------------------------
//
// Nodes are the engine's most numerous objects and all of one size, so they
// are carved from slabs of 64 kB: a slot costs exactly the node, without the
// general allocator's header and rounding.  Each slab keeps its own list of
// freed slots, and nodes are taken from one slab until it is full, then from
// another that has room: the nodes made one after the other lie together in
// memory however the trees before them were freed, so that a walk over a
// large tree reads few pages (one list for all slots hands out the slots in
// the order they were freed, spread over the whole heap after a few large
// trees).  Slabs are kept for the nodes to come (the memory of freed nodes
// serves only nodes).  A lock guards the lists: nodes may be made and freed
// on several threads.  Builds with a memory checker, and runs under valgrind
// where its header is at hand, take nodes from the general allocator
// instead, so that the checker sees each node on its own.
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_NODE_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZEL_NODE_SLABS 0
#endif
#endif
#ifndef ZEL_NODE_SLABS
#define ZEL_NODE_SLABS 1
#endif

#if ZEL_NODE_SLABS && defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZEL_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#endif
#endif
#ifndef ZEL_UNDER_VALGRIND
#define ZEL_UNDER_VALGRIND() false
#endif

#if ZEL_NODE_SLABS
// Decided once, before the first node: every node is freed the way it came.
bool Plain() {
  static const bool plain = ZEL_UNDER_VALGRIND();
  return plain;
}

// A slab starts at a multiple of its size, so that a slot's slab is its
// address rounded down; its head comes first, then the slots.
constexpr std::size_t kSlabBytes = std::size_t{1} << 16;
struct SlabHead {
  void* free = nullptr;         // freed slots, linked through their first word
  SlabHead* partial = nullptr;  // the next slab of the pool's list of slabs with room
  std::uint32_t carved = 0;     // slots handed out at least once
  std::uint32_t used = 0;       // slots holding a node
  bool listed = false;          // on that list
};
constexpr std::size_t kAlign = alignof(BasicExpression);
constexpr std::size_t kHead = (sizeof(SlabHead) + kAlign - 1) / kAlign * kAlign;
constexpr std::size_t kSlot = (sizeof(BasicExpression) + kAlign - 1) / kAlign * kAlign;
constexpr std::size_t kSlots = (kSlabBytes - kHead) / kSlot;
static_assert(kSlots >= 64, "a slab holds many nodes");
// Slabs come in chunks of this many from the general allocator, one slab's
// worth more than they need so that the first can start at a multiple of
// 64 kB (the pages of the part left over are never touched).
constexpr std::size_t kChunkSlabs = 64;

struct Slabs {
  std::mutex lock;
  SlabHead* current = nullptr;  // the slab nodes are taken from
  SlabHead* partial = nullptr;  // other slabs with freed slots, latest first
  char* spare = nullptr;        // the chunk's slabs not yet begun
  std::size_t spares = 0;
};

Slabs& Pool() {
  static Slabs* pool = new Slabs();  // lives as long as the process
  return *pool;
}

SlabHead* NewSlab(Slabs& s) {
  if (s.spares == 0) {
    char* m = static_cast<char*>(std::malloc((kChunkSlabs + 1) * kSlabBytes));
    if (m == nullptr) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(m);
    s.spare = m + ((kSlabBytes - at % kSlabBytes) % kSlabBytes);
    s.spares = kChunkSlabs;
  }
  auto* h = new (s.spare) SlabHead();
  s.spare += kSlabBytes;
  --s.spares;
  return h;
}

SlabHead* SlabOf(void* slot) {
  return reinterpret_cast<SlabHead*>(reinterpret_cast<std::uintptr_t>(slot) &
                                     ~std::uintptr_t{kSlabBytes - 1});
}

void* TakeSlot() {
  Slabs& s = Pool();
  std::lock_guard<std::mutex> guard(s.lock);
  for (;;) {
    if (SlabHead* h = s.current) {
      if (h->free != nullptr) {
        void* slot = h->free;
        std::memcpy(&h->free, slot, sizeof(void*));
        ++h->used;
        return slot;
      }
      if (h->carved < kSlots) {
        void* slot = reinterpret_cast<char*>(h) + kHead + h->carved * kSlot;
        ++h->carved;
        ++h->used;
        return slot;
      }
    }
    // the slab is full: on to one with freed slots, or a new one; a full
    // slab goes on the list again when one of its nodes is freed
    if (SlabHead* h = s.partial) {
      s.partial = h->partial;
      h->partial = nullptr;
      h->listed = false;
      s.current = h;
    } else {
      s.current = NewSlab(s);
    }
  }
}

void GiveSlot(void* p) {
  Slabs& s = Pool();
  std::lock_guard<std::mutex> guard(s.lock);
  SlabHead* h = SlabOf(p);
  if (--h->used == 0) {
    // empty: carved again from its start, in the order of the addresses
    h->free = nullptr;
    h->carved = 0;
  } else {
    std::memcpy(p, &h->free, sizeof(void*));
    h->free = p;
  }
  if (h != s.current && !h->listed) {
    h->listed = true;
    h->partial = s.partial;
    s.partial = h;
  }
}
#endif

}  // namespace

void* BasicExpression::operator new(std::size_t n) {
#if ZEL_NODE_SLABS
  if (n == sizeof(BasicExpression) && !Plain()) return TakeSlot();
#endif
  return ::operator new(n);
}

void BasicExpression::operator delete(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
#if ZEL_NODE_SLABS
  if (n == sizeof(BasicExpression) && !Plain()) {
    GiveSlot(p);
    return;
  }
#endif
  ::operator delete(p);
  static_cast<void>(n);
}

BasicExpression::BasicExpression() : Operand(), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(double v) : Operand(v), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(int n) : Operand(n), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(int t, bool isvar)
    : Operand(t, isvar), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(double c, int i, std::string name)
    : Operand(c, i, std::move(name)), hasfastevaltree(false), handlecount(0) {}

// Shallow: the children are shared (each counter rises by one).
BasicExpression::BasicExpression(BasicExpression const& e)
    : Operand(e), Tree<BasicExpression>(e), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(Operand const& o, OperandOnly)
    : Operand(o), hasfastevaltree(false), handlecount(0) {}

// A deep copy is made without recursion, so that a tree of any depth can be
// copied: a list of (source, copy) pairs whose children are still to be
// copied.  Should an allocation fail, the nodes copied so far are already
// children of the copy and are released with it.
BasicExpression::BasicExpression(Expression const& t, bool deep)
    : Operand(*t.object), hasfastevaltree(false), handlecount(0) {
  if (!deep) {
    nodes = t->nodes;  // shared
    return;
  }
  std::vector<std::pair<BasicExpression const*, BasicExpression*>> todo{{t.Get(), this}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    to->nodes.reserve(from->nodes.size());
    for (auto const& child : from->nodes) {
      to->nodes.push_back(Expression::Adopt(new BasicExpression(*child.object, OperandOnly{})));
      if (!child->nodes.empty()) todo.emplace_back(child.Get(), to->nodes.back().Get());
    }
  }
}

BasicExpression::~BasicExpression() {
  if (hasfastevaltree) DeleteFastEvalTree();
  // The Tree base then releases the children, first to last.
}

namespace {
void BecomeConstant(BasicExpression& n, double v) {
  n.nodes.clear();
  n.optype = CONST;
  n.value = v;
  n.coeff = 1;
  n.exponent = 1;
}
}  // namespace

void BasicExpression::One() { BecomeConstant(*this, 1); }
void BasicExpression::Zero() { BecomeConstant(*this, 0); }

void BasicExpression::BecomeVariable(int vi, std::string const& vn, double c) {
  nodes.clear();
  optype = VAR;
  varindex = vi;
  varname = vn;
  coeff = c;
  exponent = 1;
  dependency = kNoDependency;
}

// c * (c1 f1) * (c2 f2) ... -> (c c1 c2 ...) * f1 * f2 ...; a gathered
// coefficient that counts as 0 makes the product the constant 0, and one
// out of scale leaves the coefficients where they are (GatherCoeffs).
void BasicExpression::ConsolidateProductCoeffs() {
  if (optype != PRODUCT) return;
  double c = 1;
  switch (GatherCoeffs(*this, &c)) {
    case Gathering::kZero:
      Zero();
      return;
    case Gathering::kLeave:
      return;
    case Gathering::kGather:
      break;
  }
  for (auto& f : nodes) f->SetCoeff(1);
  coeff = c;
}

// c * (t1 + t2 + ...) -> c t1 + c t2 + ..., recursively through sums nested
// directly in sums.
void BasicExpression::DistributeCoeffOverSum() {
  if (optype != SUM) return;
  double c = GetCoeff();
  if (c == 1) return;
  coeff = 1;
  for (auto& t : nodes) {
    t->SetCoeff(c * t->GetCoeff());
    t->DistributeCoeffOverSum();
  }
}

// c * (f1 * f2 ...) -> (c f1) * f2 ..., then the same inside every factor that
// is itself a product.  A product without factors keeps its coefficient, since
// there is nowhere to put it.
void BasicExpression::DistributeCoeffOverProduct() {
  if (optype != PRODUCT) return;
  double c = GetCoeff();
  if (c == 1 || nodes.empty()) return;
  coeff = 1;
  nodes[0]->SetCoeff(c * nodes[0]->GetCoeff());
  for (auto& f : nodes) f->DistributeCoeffOverProduct();
}

void BasicExpression::EnforceDependency() {
  if (IsLeaf()) {
    EnforceDependencyOnOperand();
    return;
  }
  for (auto& child : nodes) child->EnforceDependency();
}

// Releasing the handle frees every node below that no one else holds; a
// shared node is only released and stays intact, with everything below it,
// for its other owners.  The release does not recurse (Pointer::FreeNode), so
// this works at any depth.
void RecursiveDestroy(Expression* a) { a->Destroy(); }

}  // namespace zel
