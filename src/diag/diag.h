// diag: the program's diagnostic messages on standard output and standard error.
//
// Once diag_start has run, a message is copied into a bounded queue of its stream and written
// by a thread of that stream, so that serving and the window never wait on a stream nobody
// reads. A message that does not fit whole is dropped and counted; the count is written on
// that stream once it has drained. Before diag_start (unit tests) every message is written at
// once on the caller's thread. The same writer takes an output file that is not a regular one
// (a FIFO, a pipe, a terminal), so that nobody waits on its reader either. Depends on the C
// library and threads only.
//
// | operation   | duty                                                                      |
// |-------------|---------------------------------------------------------------------------|
// | diag_start  | descriptors 0-2 opened on /dev/null if closed, SIGPIPE ignored, the       |
// |             | writer threads started (they take no signal)                              |
// | diag_write  | queue one message; never blocks, allocates nothing                        |
// | diag_queue  | the same, but the writer is left asleep until the next diag_flush: for a  |
// |             | caller that flushes as soon as it has nothing else to do (the serving     |
// |             | cycle, before it waits for a byte), so that a burst of messages costs one |
// |             | wake-up and one write                                                      |
// | diag_printf | as diag_write, formatted; longer than DIAG_MESSAGE_MAX, the middle is cut  |
// |             | to "...", so that the end of the line (the reason, the newline) stays     |
// | diag_perror | "message: system reason\n" on DIAG_ERR, as perror writes it               |
// | diag_flush  | wake the writers now; returns at once                                     |
// | diag_drain  | wait until everything queued is written, at most timeout_ms               |
// | diag_exit   | drain for a while at most, then end the process at once, no destructors   |
// | diag_drain_on_end_signals | SIGINT, SIGTERM and SIGHUP end the process by that signal,  |
// |             | after draining for a while at most; for a program that takes no signal    |
// |             | itself, called before any thread but the writers starts                   |
// | diag_open_stream | a further stream on a path, opened without waiting for a reader and  |
// |             | written by a thread of its own (a FIFO is opened for reading too, so that |
// |             | opening it never waits); what does not fit its queue is lost, and counted |
// | diag_stream_whole | whether all queued on an opened stream was written, waiting for it  |
// |             | at most timeout_ms; *failure the errno of a write that failed, or 0       |
#pragma once

#include <cstddef>

// The two standard streams, and past them the few that diag_open_stream gives (the trace, the
// VCD): an int underneath, so that those are values of the type too.
enum DiagStream : int { DIAG_OUT, DIAG_ERR };
constexpr int DIAG_STREAMS = 4;

constexpr size_t DIAG_MESSAGE_MAX = 1024;
// How long the process may wait for its last messages when it ends.
constexpr int DIAG_END_DRAIN_MS = 500;

void diag_start();
void diag_write(DiagStream stream, const char *text, size_t length);
void diag_queue(DiagStream stream, const char *text, size_t length);
void diag_printf(DiagStream stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
void diag_perror(const char *message);
void diag_flush();
// True when everything was written; false when a stream stayed blocked until the timeout.
bool diag_drain(int timeout_ms);
[[noreturn]] void diag_exit(int status);
void diag_drain_on_end_signals();
// False with errno set when the path cannot be opened, or no stream is left.
bool diag_open_stream(const char *path, DiagStream *stream);
bool diag_stream_whole(DiagStream stream, int timeout_ms, int *failure);
