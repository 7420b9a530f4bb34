/*
 * Fills the calling thread's signal mask, then restores the saved one.
 */
#include "platform/helper_thread.h"

#include <pthread.h>

namespace velnorak::platform {

AllSignalsBlocked::AllSignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_);
}

// When nested, the inner one's end leaves signals blocked.
AllSignalsBlocked::~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace velnorak::platform
