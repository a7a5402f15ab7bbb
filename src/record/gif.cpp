// record: the run as an animated GIF, encoded by giflib.
// Depends on image.h and image_probe.h for the pixels, the palette and the change count, and
// on diag.h for the note when the file is cut.
//
// A thread of its own looks at the image's change count once a frame interval (one atomic
// load, so an idle run costs nothing measurable) and, when it moved, compares a snapshot with
// what the GIF shows so far: the frame is the rectangle around the differing pixels. A frame's
// delay is only known when the next one comes, so each frame is held until then.
#include "gif.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "diag.h"
#include "image.h"
#include "image_probe.h"

// How long the last frame stands before a viewer starts the loop again.
constexpr int END_HOLD_MS = 2000;
// Room kept below the cap for the comment and the trailer.
constexpr size_t CLOSING_ROOM = 256;

struct Frame {
    ImageRect rect{0, 0, 0, 0};
    std::vector<GifPixelType> pixels;  // rect.width * rect.height colour numbers
    int64_t taken_ms = 0;
};

static struct {
    std::mutex lock;  // everything below, between the taking thread and gif_finish
    std::condition_variable wake;
    uint64_t recording = 0;  // counts recordings, so that a new one ends the last one's thread
    size_t cap = GIF_SIZE_CAP;
    std::string path;
    FILE *file = nullptr;
    GifFileType *gif = nullptr;
    std::string out;  // giflib's output since the last flush
    size_t written = 0;
    int write_error = 0;   // errno of the first write that failed, 0 while none has
    bool started = false;  // the screen description is out
    bool finished = false;
    bool cut = false;
    int64_t cut_at_ms = 0;
    uint64_t changes_seen = UINT64_MAX;
    std::vector<uint8_t> shown;  // what the GIF shows once the held frame is out
    std::vector<uint8_t> now;
    bool holding = false;
    Frame held;
    std::chrono::steady_clock::time_point start;
} R;

static int64_t elapsed_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 R.start)
        .count();
}

static int collect_output(GifFileType *, const GifByteType *data, int length) {
    R.out.append(reinterpret_cast<const char *>(data), size_t(length));
    return length;
}

static void flush_output() {
    if (R.out.empty()) return;
    if (fwrite(R.out.data(), 1, R.out.size(), R.file) == R.out.size())
        R.written += R.out.size();
    else if (R.write_error == 0)
        R.write_error = errno ? errno : EIO;
    R.out.clear();
}

#ifdef _WIN32
// Binary, or "\n" bytes would gain a "\r". The name is UTF-8: the programs' manifest makes it
// the code page of the C library's file functions. A pipe never blocks an open on Windows.
static int open_for_writing(const std::string &path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
static void stop_nonblocking(int) {}
#define close _close
#define fdopen _fdopen
#else
static int open_for_writing(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
}
static void stop_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}
#endif

// A FIFO or a socket would hold the recording (and the end) until someone reads it: only a
// regular file or a device is taken, and opening never waits for a reader.
static FILE *open_recording(const std::string &path, std::string *error) {
    int fd = open_for_writing(path);
    struct stat info {};
    bool opened = fd >= 0 && fstat(fd, &info) == 0;
    if (!opened && errno != ENXIO) {  // ENXIO: a FIFO with no reader
        *error = "cannot create '" + path + "': " + strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (!opened || (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode))) {
        *error = "'" + path + "': not a regular file (a GIF is written as the run goes)";
        if (fd >= 0) close(fd);
        return nullptr;
    }
    stop_nonblocking(fd);
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        *error = "cannot create '" + path + "': " + strerror(errno);
        close(fd);
    }
    return file;
}

// The screen with the sixteen colours as its one colour map, and the loop-for-ever extension.
static bool start_stream(int width, int height) {
    GifColorType colours[16];
    for (int i = 0; i < 16; i++) colours[i] = {PALETTE[i].r, PALETTE[i].g, PALETTE[i].b};
    ColorMapObject *map = GifMakeMapObject(16, colours);
    if (!map) return false;
    EGifSetGifVersion(R.gif, true);
    bool ok = EGifPutScreenDesc(R.gif, width, height, 4, 0, map) == GIF_OK;
    GifFreeMapObject(map);
    static const GifByteType application[] = {'N', 'E', 'T', 'S', 'C', 'A',
                                              'P', 'E', '2', '.', '0'};
    static const GifByteType loop_for_ever[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(R.gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(R.gif, sizeof application, application) == GIF_OK &&
         EGifPutExtensionBlock(R.gif, sizeof loop_for_ever, loop_for_ever) == GIF_OK &&
         EGifPutExtensionTrailer(R.gif) == GIF_OK;
    flush_output();
    return ok;
}

// Viewers show a delay under 20 ms as 100 ms.
static int delay_cs(int64_t shown_ms) {
    return int((std::max<int64_t>(shown_ms, 20) + 5) / 10);
}

// One frame, written only if it fits under the cap; once one does not, none is.
static void write_frame(Frame *frame, int shown_ms) {
    if (R.cut) return;
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_DO_NOT;
    control.DelayTime = delay_cs(shown_ms);
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    const ImageRect &r = frame->rect;
    bool ok = EGifPutExtension(R.gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK &&
              EGifPutImageDesc(R.gif, r.x, r.y, r.width, r.height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < r.height; y++)
        ok = EGifPutLine(R.gif, frame->pixels.data() + size_t(y) * size_t(r.width), r.width) ==
             GIF_OK;
    if (ok && R.written + R.out.size() + CLOSING_ROOM <= R.cap) {
        flush_output();
        return;
    }
    R.out.clear();
    R.cut = true;
    R.cut_at_ms = frame->taken_ms;
}

// The rectangle around every pixel where `now` differs from `shown`; false when none does.
static bool changed_rect(int width, int height, ImageRect *rect) {
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; y++) {
        const uint8_t *a = R.now.data() + size_t(y) * size_t(width);
        const uint8_t *b = R.shown.data() + size_t(y) * size_t(width);
        if (memcmp(a, b, size_t(width)) == 0) continue;
        int left = 0, right = width - 1;
        while (a[left] == b[left]) left++;
        while (a[right] == b[right]) right--;
        x0 = std::min(x0, left), x1 = std::max(x1, right);
        y0 = std::min(y0, y), y1 = y;
    }
    if (x1 < 0) return false;
    *rect = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    return true;
}

// With R.lock held: a new frame if the image changed since the last look.
static void take_frame() {
    // Nothing is drawn before the image is open, and the first drawing publishes its size:
    // only a count that has moved makes the size safe to read from this thread.
    uint64_t changes = image_change_count();
    if (changes == 0 || changes == R.changes_seen) return;
    int width = image_width(), height = image_height();
    if (width <= 0) return;
    size_t count = size_t(width) * size_t(height);
    if (!R.started) {
        if (!start_stream(width, height)) return;
        R.started = true;
        R.shown.assign(count, 0xFF);  // no colour number: the first frame is the whole image
        R.now.resize(count);
    }
    R.changes_seen = image_snapshot(R.now.data());
    Frame frame;
    if (!changed_rect(width, height, &frame.rect)) return;
    frame.taken_ms = elapsed_ms();
    const ImageRect &r = frame.rect;
    frame.pixels.resize(size_t(r.width) * size_t(r.height));
    for (int y = 0; y < r.height; y++) {
        size_t at = size_t(r.y + y) * size_t(width) + size_t(r.x);
        std::copy_n(R.now.data() + at, r.width, frame.pixels.data() + size_t(y) * size_t(r.width));
        std::copy_n(R.now.data() + at, r.width, R.shown.data() + at);
    }
    if (R.holding)
        write_frame(&R.held,
                    int(std::min<int64_t>(frame.taken_ms - R.held.taken_ms, GIF_LONGEST_PAUSE_MS)));
    R.held = std::move(frame);
    R.holding = true;
}

static void take_frames(uint64_t recording) {
    std::unique_lock<std::mutex> hold(R.lock);
    while (R.recording == recording && !R.finished) {
        take_frame();
        R.wake.wait_for(hold, std::chrono::milliseconds(GIF_FRAME_INTERVAL_MS));
    }
}

// With R.lock held: the state of a recording that has not started.
static void forget_last_recording() {
    R.recording++;
    R.wake.notify_all();
    if (R.gif && !R.finished) {
        int code = 0;
        EGifCloseFile(R.gif, &code);
        fclose(R.file);
    }
    R.file = nullptr;
    R.gif = nullptr;
    R.out.clear();
    R.written = 0;
    R.write_error = 0;
    R.started = R.finished = R.cut = R.holding = false;
    R.cut_at_ms = 0;
    R.changes_seen = UINT64_MAX;
    R.shown.clear();
    R.now.clear();
}

bool gif_record_to(const std::string &path, std::string *error) {
    return gif_record_capped(path, GIF_SIZE_CAP, error);
}

bool gif_record_capped(const std::string &path, size_t cap, std::string *error) {
    std::lock_guard<std::mutex> hold(R.lock);
    forget_last_recording();
    R.file = open_recording(path, error);
    if (!R.file) return false;
    int code = 0;
    R.gif = EGifOpen(nullptr, collect_output, &code);
    if (!R.gif) {
        fclose(R.file);
        remove(path.c_str());
        *error = std::string("GIF encoder: ") + GifErrorString(code);
        return false;
    }
    R.cap = cap;
    R.path = path;
    R.start = std::chrono::steady_clock::now();
    std::thread(take_frames, R.recording).detach();
    return true;
}

static std::string size_text(size_t bytes) {
    if (bytes % 1000000 == 0) return std::to_string(bytes / 1000000) + " MB";
    return std::to_string(bytes) + " bytes";
}

bool gif_finish() {
    std::lock_guard<std::mutex> hold(R.lock);
    if (!R.gif || R.finished) return true;
    R.finished = true;
    R.wake.notify_all();
    take_frame();
    if (R.holding) write_frame(&R.held, END_HOLD_MS);
    if (R.cut) {
        std::string note = "cut at " + size_text(R.cap) + " after " +
                           std::to_string(R.cut_at_ms / 1000) + " s of the run";
        if (R.started) EGifPutComment(R.gif, note.c_str());
        diag_printf(DIAG_ERR, "clavimo: --gif %s: %s\n", R.path.c_str(), note.c_str());
    }
    int code = 0;
    EGifCloseFile(R.gif, &code);  // writes the trailer through collect_output
    R.gif = nullptr;
    if (R.started) flush_output();
    if (fclose(R.file) != 0 && R.write_error == 0) R.write_error = errno;
    if (R.write_error == 0) return true;
    diag_printf(DIAG_ERR, "clavimo: --gif %s: not written whole: %s\n", R.path.c_str(),
                strerror(R.write_error));
    return false;
}
