// The host's file services below the channels: the file system's calls (platform/file_system.h)
// and the disk file that buffers one open file over them (platform/disk_file.h).
#pragma once

#include "platform/disk_file.h"
#include "platform/file_system.h"
