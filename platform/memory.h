// The host's memory as a run asks for it before it starts: whether there is still some to give,
// and address space reserved for the rest of the process's life.
#pragma once

#include <cstddef>

namespace velnorak::platform {

// The memory that raising and catching errors may need when every other request is refused: the
// language run-time's own emergency store for them is set aside at load time from the same heap,
// and a host that cannot give this much now could not give that then either.
inline constexpr std::size_t kErrorHandlingMemory = 128 * 1024;

// Whether `bytes` can be had from the host's heap now; nothing is kept.
bool host_can_spare(std::size_t bytes) noexcept;

// `bytes` of zeroed, page-aligned address space, never given back; null when the host refuses
// it. Pages are given memory as they are first touched.
void* reserve_address_space(std::size_t bytes) noexcept;

}  // namespace velnorak::platform
