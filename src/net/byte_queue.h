// byte_queue: the bytes a client sends are shown on a thread of their own, in order:
// start_showing_bytes starts it once, with what shows a byte; queue_byte hands it a byte and
// returns at once, unless the queue is full; wait_until_shown returns once every byte queued
// so far has been shown. start_showing_bytes is called by the thread that queues the bytes:
// where the process may use exactly two CPUs, that thread keeps one and the showing thread
// the other. The bytes are shown in runs of up to 256: before_run, if given, is called before
// each run and after_run after it (for a lock taken once a run rather than for every byte).
#pragma once

void start_showing_bytes(void (*show)(int), void (*before_run)() = nullptr,
                         void (*after_run)() = nullptr);
void queue_byte(unsigned char byte);
// For a byte the receiver had to wait for (a slow client's, the first of a burst): shown at
// once on the calling thread when the showing thread sleeps with every byte shown, so that a
// byte now and then wakes no second thread; queued otherwise.
void show_or_queue_byte(unsigned char byte);
void wait_until_shown();
