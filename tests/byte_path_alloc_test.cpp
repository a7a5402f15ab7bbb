// byte_path_alloc_test: the work done for every received byte (the three device calls, down
// to the drawing primitives, and the queue to the thread that makes them) makes no heap
// allocation, whatever the byte does to the model.
//
// Every operator new of this program is replaced here, and the C allocation functions are
// wrapped at link time (-Wl,--wrap), so that any allocation by our own code is counted while
// counting is on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "byte_queue.h"
#include "coil_stream.h"
#include "device_geometry.h"
#include "gfx.h"
#include "image_probe.h"
#include "serve.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void count() {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *old, size_t size);

void *__wrap_malloc(size_t size) {
    count();
    return __real_malloc(size);
}
void *__wrap_calloc(size_t count_, size_t size) {
    count();
    return __real_calloc(count_, size);
}
void *__wrap_realloc(void *old, size_t size) {
    count();
    return __real_realloc(old, size);
}
}

static void *allocate(size_t size) {
    count();
    void *p = __real_malloc(size ? size : 1);
    if (!p) abort();  // no exceptions in this program
    return p;
}

static void *allocate_aligned(size_t size, std::align_val_t alignment) {
    count();
    void *p = nullptr;
    if (posix_memalign(&p, std::max(size_t(alignment), sizeof(void *)), size ? size : 1) != 0)
        abort();
    return p;
}

void *operator new(size_t size) {
    return allocate(size);
}
void *operator new[](size_t size) {
    return allocate(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void *operator new(size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void *operator new[](size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void operator delete(void *p) noexcept {
    free(p);
}
void operator delete[](void *p) noexcept {
    free(p);
}
void operator delete(void *p, size_t) noexcept {
    free(p);
}
void operator delete[](void *p, size_t) noexcept {
    free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept {
    free(p);
}

namespace {

constexpr int WIDTH = 768;
constexpr int HEIGHT = 600;

// Allocations made by `work`, counted between its first and last statement.
template <typename Work>
long allocations_during(Work work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations;
}

// Bytes that take every branch of the model and every kind of drawing: the phase taken up,
// forward steps past a floor (red floor line) and up beside and past the motor, backward steps,
// refused values (the error text), the coils released and taken up again.
std::vector<int> bytes_of_every_kind() {
    CoilStream stream = fresh_coil_stream();
    std::string steps;
    append_steps(&stream, 1 + 1200, &steps);  // past the fifth floor and out of the top
    stream.direction = -1;
    append_steps(&stream, 300, &steps);
    std::vector<int> bytes(steps.begin(), steps.end());
    bytes.push_back(stream_phase(stream));  // repeats the coil: refused
    bytes.push_back(0);                     // released
    bytes.push_back(3);                     // taken up as a pattern that is no single coil
    bytes.push_back(200);                   // refused, as every later byte would be
    return bytes;
}

// The scene as the first client finds it, with the model back at its start.
void draw_scene_afresh() {
    setbkcolor(LIGHTGRAY);
    cleardevice();
    reset_devices();
    draw_parallel_port(0);
    draw_gpio_header();
    draw_motor_and_shaft();
}

class BytePath : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(image_open(WIDTH, HEIGHT));
        draw_scene_afresh();
    }
};

// Without this the test below would pass with hooks that see nothing. The volatile pointers
// keep the compiler from leaving out an allocation whose memory is never used.
TEST_F(BytePath, TheCountersSeeAllocations) {
    EXPECT_GE(allocations_during([] {
                  int *volatile number = new int(7);
                  delete number;
              }),
              1);
    EXPECT_GE(allocations_during([] {
                  void *(*volatile c_allocate)(size_t) = malloc;
                  free(c_allocate(16));
              }),
              1);
    EXPECT_GE(allocations_during([] {
                  std::string text(100, 'x');
                  std::string *volatile kept = &text;
                  (void)kept;
              }),
              1);
}

// From the very first byte, and again on a second run through the same bytes.
TEST_F(BytePath, EveryKindOfByteDrawsWithoutAllocating) {
    const std::vector<int> bytes = bytes_of_every_kind();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(allocations_during([&] {
                      for (int value : bytes) show_byte(value);
                  }),
                  0);
        EXPECT_EQ(current_phase, 3);  // the sequence ran to its end
        draw_scene_afresh();
    }
}

// Through the queue the serving thread hands them to the showing thread by, both threads
// counted: more bytes than the queue holds, so that the receiver waits for room too.
TEST_F(BytePath, QueuedBytesAreShownWithoutAllocating) {
    const std::vector<int> bytes = bytes_of_every_kind();
    start_showing_bytes(show_byte);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(allocations_during([&] {
                      for (int repeat = 0; repeat < 3; ++repeat)
                          for (int value : bytes) queue_byte(static_cast<unsigned char>(value));
                      wait_until_shown();
                  }),
                  0);
        draw_scene_afresh();
    }
}

}  // namespace
