// serve: the serving cycle with its wire protocol, and the two scenes it draws. Built on the
// socket wrappers (sockets.h) and the byte queue (byte_queue.h).
//
// Wire protocol, one client at a time on TCP port 9999, all local IPv4 addresses:
// | direction        | content                                                             |
// |------------------|---------------------------------------------------------------------|
// | server -> client | greeting: current_phase, '\n', lift_drawn_at, '\n' (two sends)      |
// | client -> server | single bytes, read one per receive call                             |
// | byte 1..254      | shown on the parallel port, the GPIO outputs and the stepper, in turn |
// | byte 0           | shown like data, then the client is closed and serving stops        |
// | byte 255         | not shown; client and listening socket closed, the next cycle listens |
// | peer gone        | (closed or reset) handled as 255                                    |
#pragma once

enum class ServeOutcome { Restart, Stop };

// Set once the first client's scene has been drawn; never cleared.
extern bool scene_drawn;

// What the window shows until the first client comes: light grey with the waiting text.
void draw_waiting_screen();
// The scene the first client finds: the window cleared, the title and credit texts, the
// three devices at rest. Sets scene_drawn.
void draw_first_scene();
// One data byte (0 to 254) on the three devices, in the order the protocol gives: its state
// at once (act_on_byte), its drawing with the rest of its run (draw_bytes_acted_on, which
// draws the devices as they now stand, in one update), or both (show_byte).
void act_on_byte(int value);
void draw_bytes_acted_on();
void show_byte(int value);

// Starts the thread that shows the bytes clients send (byte_queue.h), early, while threads and
// descriptors are still to be had; the first serve_client starts it otherwise.
void prepare_serving();
// One serving cycle: listen, accept one client, greet it, feed its bytes to the devices.
ServeOutcome serve_client();
// From another thread: serving ends as the byte 0 ends it, but without a byte. A cycle waiting
// for a client or for a byte returns Stop at once, and so does every later one.
void stop_serving();

// A slow device: after each data byte is shown, wait this long before reading the next.
extern int byte_pause_ms;

// Held while the first scene or a run of bytes is acted on and drawn, so that another thread
// ending the program writes its outputs between two bytes, with the image showing them all. False
// if that did not come within timeout_ms.
bool hold_between_bytes(int timeout_ms);
void release_between_bytes();
