// Fuzz target: arbitrary byte streams through the three devices, fed as the serving cycle
// feeds them, on the window-less image.
//
// Each input is one session of a freshly started program: the device state is reset and the
// first scene drawn anew, so that an input the fuzzer saves replays on its own. Long sessions
// are the soak test's part. A 0 does not end the input: the devices must survive bytes after
// it even though the server never sends them any.
//
// Checked after every byte: the cabin is drawn at the step count, both panels show the byte,
// and every pixel of the image holds one of the colours the devices draw with. A 255 is a
// restart, which the devices never see, so the input replayed from a fresh start without its
// 255s must end in the same state and the same picture.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_geometry.h"
#include "gfx.h"
#include "image_probe.h"
#include "serve.h"

namespace {

constexpr int WIDTH = 768;
constexpr int HEIGHT = 600;
constexpr int RESTART = 255;

struct DeviceState {
    int32_t phase;
    int32_t count;
    int32_t drawn_at;
    bool first_step_done;
    uint32_t rotor_angle_bits;  // compared bit for bit
};

DeviceState device_state() {
    uint32_t angle;
    memcpy(&angle, &rotor_angle, sizeof angle);
    return {current_phase, step_count, lift_drawn_at, first_step_done, angle};
}

bool same_state(const DeviceState &a, const DeviceState &b) {
    return a.phase == b.phase && a.count == b.count && a.drawn_at == b.drawn_at &&
           a.first_step_done == b.first_step_done && a.rotor_angle_bits == b.rotor_angle_bits;
}

std::vector<uint8_t> picture(size_t(WIDTH) * HEIGHT);
std::vector<uint8_t> replayed(size_t(WIDTH) * HEIGHT);

[[noreturn]] void fail(size_t at, int value, const char *what) {
    fprintf(stderr, "byte %zu (value %d): %s\n", at, value, what);
    fprintf(stderr, "phase %d, step count %d, lift drawn at %d, first step done %d\n",
            int(current_phase), int(step_count), int(lift_drawn_at), int(first_step_done));
    abort();
}

// The program as the first client finds it: the window opened and the scene drawn.
void start_session() {
    image_open(WIDTH, HEIGHT);
    reset_devices();
    setbkcolor(LIGHTGRAY);
    draw_first_scene();
}

// The first pixel in a colour the devices never draw with; -1 when there is none. The scan
// reads only the harness's own copy, so it is spared the sanitizers' checks, which would cost
// more than the drawing it checks.
__attribute__((no_sanitize("address", "undefined"))) long stray_pixel(
    const std::vector<uint8_t> &image) {
    for (int y = 0; y < HEIGHT; y++) {
        const uint8_t *row = image.data() + size_t(y) * WIDTH;
        bool any = false;  // the whole row first, without an early exit, so that it vectorises
        for (int x = 0; x < WIDTH; x++)
            any |= (row[x] != LIGHTGRAY) & (row[x] != WHITE) & (row[x] != RED);
        for (int x = 0; any && x < WIDTH; x++)
            if (row[x] != LIGHTGRAY && row[x] != WHITE && row[x] != RED) return long(y) * WIDTH + x;
    }
    return -1;
}

int colour_at(const std::vector<uint8_t> &image, PanelPoint p) {
    return image[size_t(p.y) * WIDTH + size_t(p.x)];
}

// The LEDs from the weight 128 down, the output pins from bit 0 up: red exactly for set bits.
bool panels_show(const std::vector<uint8_t> &image, int value) {
    for (int i = 0; i < 8; i++) {
        bool led_lit = colour_at(image, led_centre(i)) == RED;
        bool pin_lit = colour_at(image, output_pin_centre(i)) == RED;
        if (led_lit != bool((value >> (7 - i)) & 1) || pin_lit != bool((value >> i) & 1))
            return false;
    }
    return true;
}

// Takes a copy of the image into `picture` and checks every pixel of it.
void check_image(size_t at, int value) {
    image_snapshot(picture.data());
    if (long stray = stray_pixel(picture); stray >= 0) {
        fprintf(stderr, "pixel (%ld, %ld) has colour %d\n", stray % WIDTH, stray / WIDTH,
                picture[size_t(stray)]);
        fail(at, value, "a colour the devices never draw with");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every refused value prints the error text; the fuzzer's own report is on stderr.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_session();
    check_image(0, -1);
    bool restarted = false;
    for (size_t i = 0; i < size; i++) {
        int value = data[i];
        if (value == RESTART) {
            restarted = true;
            continue;
        }
        show_byte(value);
        if (lift_drawn_at != step_count) fail(i, value, "cabin not drawn at the step count");
        check_image(i, value);
        if (!panels_show(picture, value)) fail(i, value, "the panels do not show the byte");
    }
    if (!restarted) return 0;

    DeviceState kept = device_state();
    start_session();
    for (size_t i = 0; i < size; i++)
        if (data[i] != RESTART) show_byte(data[i]);
    image_snapshot(replayed.data());
    if (!same_state(device_state(), kept)) fail(size, -1, "a restart changed the device state");
    if (picture != replayed) fail(size, -1, "a restart changed the picture");
    return 0;
}
