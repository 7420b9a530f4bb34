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

void name_helper(std::thread& thread, Helper helper) noexcept {
  ::pthread_setname_np(thread.native_handle(), helper_name(helper));
}

}  // namespace velnorak::platform
