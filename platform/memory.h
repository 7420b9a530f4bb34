// Whether the host still has memory to give: asked once before a run starts.
#pragma once

#include <cstddef>

namespace velnorak::platform {

// The memory that raising and catching errors may need when every other request is refused: the
// language run-time's own emergency store for them is set aside at load time from the same heap,
// and a host that cannot give this much now could not give that then either.
inline constexpr std::size_t kErrorHandlingMemory = 128 * 1024;

// Whether `bytes` can be had from the host's heap now; nothing is kept.
bool host_can_spare(std::size_t bytes) noexcept;

}  // namespace velnorak::platform
