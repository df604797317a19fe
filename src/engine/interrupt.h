// Interrupts inside long passes.
//
// A host that wants to stop long work (R's user interrupt) puts a check in
// force on its thread for the length of a call; the passes poll it every few thousand
// steps (nodes visited, terms formed), so a stop takes effect within a
// fraction of a second.  The check stops the work by throwing; the poll
// points are places where the pass has no rewrite half done, so the tree is
// left valid and of the same value.  Without a check in force a poll costs
// one test.  Simplify(a, check, data) puts its check in force itself.
#ifndef ZEL_ENGINE_INTERRUPT_H
#define ZEL_ENGINE_INTERRUPT_H

namespace zel {

using InterruptCheck = void (*)(void* data);

struct InterruptState {
  InterruptCheck check = nullptr;
  void* data = nullptr;
  unsigned steps = 0;
};
// The check in force on this thread: a check that one thread puts in force is
// polled by that thread's passes only, never by the passes another thread runs
// at the same time (which may have none, or their own).
inline thread_local InterruptState interruptstate;

// One step of a long pass: every 4096th calls the check in force, if any.
inline void PollInterrupt() {
  if (interruptstate.check != nullptr && (++interruptstate.steps & 4095u) == 0)
    interruptstate.check(interruptstate.data);
}

// Puts check in force while it lives (a null check keeps the one in force),
// then restores the one before.
class InterruptCheckInForce {
 public:
  InterruptCheckInForce(InterruptCheck check, void* data) : saved_(interruptstate) {
    if (check == nullptr) return;
    interruptstate.check = check;
    interruptstate.data = data;
  }
  ~InterruptCheckInForce() {
    interruptstate.check = saved_.check;
    interruptstate.data = saved_.data;
  }
  InterruptCheckInForce(InterruptCheckInForce const&) = delete;
  InterruptCheckInForce& operator=(InterruptCheckInForce const&) = delete;

 private:
  InterruptState saved_;
};

}  // namespace zel

#endif  // ZEL_ENGINE_INTERRUPT_H
