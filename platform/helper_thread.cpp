#include "platform/helper_thread.h"

#include <pthread.h>

namespace velnorak::platform {

AllSignalsBlocked::AllSignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_);
}

AllSignalsBlocked::~AllSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// The host keeps 15 bytes of a thread's name: each of these fits.
const char* helper_name(Helper helper) noexcept {
  switch (helper) {
    case Helper::read:
      return "velnorak-read";
    case Helper::write:
      return "velnorak-write";
    case Helper::tick:
      return "velnorak-tick";
  }
  return "velnorak-helper";
}

// Named by the thread itself, in one system call: naming another thread goes through a file of
// the host's, and was seen to raise the process's peak memory by a quarter of a megabyte.
void name_this_thread(Helper helper) noexcept {
  ::pthread_setname_np(::pthread_self(), helper_name(helper));
}

}  // namespace velnorak::platform
