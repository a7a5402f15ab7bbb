// drawn_memory: what the devices last drew, so that each byte draws only what changes.
//
// Kept for the image as it stands: when the image is cleared or reopened, everything here is
// forgotten at once, and each device then draws in full again. Depends on gfx.
#include "device_geometry.h"
#include "gfx.h"

bool draw_in_full = false;

static const DrawnMemory NOTHING_DRAWN = {NOT_DRAWN, NOT_DRAWN, NOT_DRAWN, NOT_DRAWN,
                                          nullptr,   false,     false};
static DrawnMemory memory = NOTHING_DRAWN;
static uint64_t memory_clear_count = 0;

DrawnMemory &drawn() {
    if (clear_count() != memory_clear_count) {
        memory = NOTHING_DRAWN;
        memory_clear_count = clear_count();
    }
    return memory;
}
