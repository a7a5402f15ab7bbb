// diag_system: what the diagnostics writer needs of the system, one file per platform
// (diag_posix.cpp, diag_win.cpp). Only diag.cpp includes this.
//
// | function                        | duty                                                    |
// |---------------------------------|---------------------------------------------------------|
// | system_write_all                | write all of it to descriptor fd, or lose it quietly    |
// |                                 | when the stream fails (false, errno set); may block     |
// | system_open_without_waiting     | a descriptor on the path for writing, opened without    |
// |                                 | waiting for a reader or a carrier; -1 with errno        |
// | system_prepare_standard_streams | standard descriptors usable, a gone reader harmless     |
// | system_start_quiet_thread       | a detached thread that never takes a signal             |
#pragma once

#include <cstddef>

bool system_write_all(int fd, const char *text, size_t length);
int system_open_without_waiting(const char *path);
void system_prepare_standard_streams();
void system_start_quiet_thread(void (*body)(int), int argument);
