#include "platform/handover.h"

#include <time.h>

namespace velnorak::platform {

std::uint64_t spin_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace velnorak::platform
