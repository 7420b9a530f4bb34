// For the tests only: when set, the runtime's operations that have a fast branch beside their
// plain rule take the plain rule every time (a line read byte by byte, a record written from its
// own storage), so that a run in the same process, or a build with it set, can be held to one
// that takes the fast branches.
#pragma once

namespace velnorak {

inline bool g_plain_branches_only = false;

}  // namespace velnorak
