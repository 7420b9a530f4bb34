// The directories a command is given: whether one can be entered, and entering it.
#pragma once

namespace velnorak::platform {

// 0 when `path` names a directory this process may enter; else the errno that says why not
// (ENOTDIR: it names something else, such as a file).
int check_directory(const char* path);

// Makes `path` the current directory; 0, or the errno of the refusal.
int enter_directory(const char* path);

}  // namespace velnorak::platform
