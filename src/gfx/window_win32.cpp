// window_win32: the one window on Windows, presented from the off-screen image by a thread of
// its own with Win32 GDI. The only file that includes windows.h on the drawing side; fulfils
// the backend contract of window.h and depends on image.h for pixels and change notices.
//
// The image's colour numbers go to the screen unchanged as an 8-bit DIB whose colour table is
// the 16-colour palette. The window thread sleeps in GetMessage; a drawing operation that
// changes the image posts one wake-up message (re-armed after each present), and a wake-up
// that comes sooner than a frame interval after the last present waits for a one-shot timer,
// so an idle program costs nothing and a streaming client gets at most one present per frame.
// A present copies only the rectangles that changed since the last one and lets GDI paint
// only those (a clip region over the whole frame, so that no source coordinate needs the
// top-down DIB's conventions).
#include <windows.h>
// windows.h first: the multimedia header needs its types.
#include <mmsystem.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag.h"
#include "gfx.h"
#include "image.h"
#include "window.h"

constexpr DWORD FRAME_INTERVAL_MS = 16;
constexpr UINT WAKE_MESSAGE = WM_APP + 1;
constexpr UINT_PTR FRAME_TIMER = 1;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr const char *WINDOW_CLASS = "ClavimoWindow";

struct DibInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colours[16];
};

static struct {
    HWND window = nullptr;
    DibInfo dib{};
    std::vector<uint8_t> frame;  // the image as last taken, width x height colour numbers
    std::vector<uint8_t> bits;   // the same as DIB rows, top-down, padded to 4 bytes each
    int width = 0, height = 0, stride = 0;
    std::chrono::steady_clock::time_point last_present{};
    bool timer_set = false;
    bool ends_program = true;
    int scale = 1;
    void (*on_close)() = nullptr;  // writes the outputs and ends the process
} W;

// The main thread may be blocked writing to a stream nobody reads, holding the C library's
// lock on it: ending through the C library could wait on that lock for ever. The program keeps
// nothing in a stream buffer on Windows, so the process can end at once.
[[noreturn]] static void end_process() {
    if (W.on_close) W.on_close();
    diag_drain(DIAG_END_DRAIN_MS);
    TerminateProcess(GetCurrentProcess(), 0);
    for (;;) Sleep(INFINITE);
}

static std::string last_error_text(const char *call) {
    DWORD code = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    // Wine's window station without a display fails CreateWindowEx with no error set.
    if (code == 0) reason = "failed, and Windows gave no reason";
    if (reason.empty()) reason = "Windows error " + std::to_string(code);
    return std::string(call) + ": " + reason;
}

static void post_wake() {
    PostMessageA(W.window, WAKE_MESSAGE, 0, 0);
}

static void copy_to_bits(const ImageRect &r) {
    for (int y = r.y; y < r.y + r.height; y++)
        memcpy(&W.bits[size_t(y) * W.stride + r.x], &W.frame[size_t(y) * W.width + r.x],
               size_t(r.width));
}

// Each image pixel as a scale x scale block; COLORONCOLOR copies pixels without blending them.
static void show_frame(HDC dc) {
    if (W.scale == 1) {
        SetDIBitsToDevice(dc, 0, 0, DWORD(W.width), DWORD(W.height), 0, 0, 0, UINT(W.height),
                          W.bits.data(), (const BITMAPINFO *)&W.dib, DIB_RGB_COLORS);
        return;
    }
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchDIBits(dc, 0, 0, W.width * W.scale, W.height * W.scale, 0, 0, W.width, W.height,
                  W.bits.data(), (const BITMAPINFO *)&W.dib, DIB_RGB_COLORS, SRCCOPY);
}

// The window's pixels that show the changed rectangles.
static HRGN changed_region(const ImageChanges &changes) {
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    int n = W.scale;
    for (int i = 0; i < changes.count; i++) {
        const ImageRect &r = changes.rects[i];
        HRGN part = CreateRectRgn(r.x * n, r.y * n, (r.x + r.width) * n, (r.y + r.height) * n);
        CombineRgn(region, region, part, RGN_OR);
        DeleteObject(part);
    }
    return region;
}

// Shows what changed since the last present. False when the drawing did not let go of the
// image within a frame interval.
static bool present() {
    image_change_seen();  // re-arm first: a change made during the copy wakes us again
    auto started = std::chrono::steady_clock::now();
    ImageChanges changes;
    W.last_present = started;
    if (!image_take_changes(W.frame.data(), &changes, int(FRAME_INTERVAL_MS))) return false;
    for (int i = 0; i < changes.count; i++) copy_to_bits(changes.rects[i]);
    HDC dc = GetDC(W.window);
    HRGN region = changed_region(changes);
    SelectClipRgn(dc, region);
    show_frame(dc);
    SelectClipRgn(dc, nullptr);
    DeleteObject(region);
    ReleaseDC(W.window, dc);
    auto finished = std::chrono::steady_clock::now();
    W.last_present = finished;
    auto ns = [](auto d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    image_presented(changes.changes, ns(finished.time_since_epoch()), ns(finished - started));
    return true;
}

static void present_later(DWORD after_ms) {
    if (W.timer_set) return;
    SetTimer(W.window, FRAME_TIMER, after_ms, nullptr);
    W.timer_set = true;
}

// A wake-up within a frame interval of the last present waits for the timer; wake-ups in
// between cannot come, since the notice stays disarmed until the present.
// An image held by drawing that does not end is tried again a frame interval later.
// The time since the last present is read from the precise clock: GetTickCount advances in
// steps of the system's timer tick (15.6 ms unless raised), too coarse for a 16 ms frame.
static void present_when_due() {
    auto since = std::chrono::steady_clock::now() - W.last_present;
    auto interval = std::chrono::milliseconds(FRAME_INTERVAL_MS);
    if (since < interval)
        present_later(
            DWORD(std::chrono::ceil<std::chrono::milliseconds>(interval - since).count()));
    else if (!present())
        present_later(FRAME_INTERVAL_MS);
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WAKE_MESSAGE:
            present_when_due();
            return 0;
        case WM_TIMER:
            if (wparam != FRAME_TIMER) break;
            KillTimer(window, FRAME_TIMER);
            W.timer_set = false;
            if (!present()) present_later(FRAME_INTERVAL_MS);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            show_frame(dc);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;  // the frame covers the whole drawing area: erasing first would flicker
        case WM_CLOSE:
            if (W.ends_program) end_process();
            return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

static void prepare_dib(int width, int height) {
    W.width = width;
    W.height = height;
    W.stride = (width + 3) & ~3;
    W.frame.assign(size_t(width) * size_t(height), BLACK);
    W.bits.assign(size_t(W.stride) * size_t(height), BLACK);
    W.dib.header.biSize = sizeof(BITMAPINFOHEADER);
    W.dib.header.biWidth = width;
    W.dib.header.biHeight = -height;  // negative: rows run top-down, as in the image
    W.dib.header.biPlanes = 1;
    W.dib.header.biBitCount = 8;
    W.dib.header.biCompression = BI_RGB;
    W.dib.header.biClrUsed = 16;
    for (int i = 0; i < 16; i++)
        W.dib.colours[i] = RGBQUAD{PALETTE[i].b, PALETTE[i].g, PALETTE[i].r, 0};
}

static bool create_window(int width, int height, const std::string &title, int left, int top,
                          std::string *error) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    window_class.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassA(&window_class)) {
        *error = last_error_text("RegisterClass");
        return false;
    }
    // The outer size that gives a drawing area of exactly width x height.
    RECT outer{0, 0, width * W.scale, height * W.scale};
    AdjustWindowRectEx(&outer, WINDOW_STYLE, FALSE, 0);
    W.window = CreateWindowExA(0, WINDOW_CLASS, title.c_str(), WINDOW_STYLE, left, top,
                               outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                               instance, nullptr);
    if (!W.window) {
        *error = last_error_text("CreateWindowEx");
        return false;
    }
    return true;
}

// The room the desktop gives the drawing area: the work area (the taskbar left out) less the
// window's frame and caption.
static int scale_for_screen(int width, int height) {
    RECT work, frame{0, 0, 0, 0};
    if (W.scale == 1 || !SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) return W.scale;
    AdjustWindowRectEx(&frame, WINDOW_STYLE, FALSE, 0);
    return scale_that_fits(W.scale, width, height,
                           (work.right - work.left) - (frame.right - frame.left),
                           (work.bottom - work.top) - (frame.bottom - frame.top));
}

static void window_thread(int width, int height, std::string title, int left, int top) {
    // Without it a scaled desktop stretches the drawing area and blurs every pixel.
    SetProcessDPIAware();
    // Timers fire on the system's tick, 15.6 ms unless a program asks for finer: the frame
    // timer would then often wait two ticks, and a streaming client see half the frames.
    timeBeginPeriod(1);
    W.scale = scale_for_screen(width, height);
    prepare_dib(width, height);
    std::string error;
    if (!create_window(width, height, title, left, top, &error)) {
        report_window_start(false, error);
        return;
    }
    image_open(width, height);
    image_on_change(post_wake);
    ShowWindow(W.window, SW_SHOWNORMAL);
    if (!present()) present_later(FRAME_INTERVAL_MS);
    report_window_start(true, "");
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

int initwindow(int width, int height, const char *title, int left, int top, bool double_buffer,
               bool close_ends_program) {
    (void)double_buffer;  // every operation reaches the screen within a frame either way
    W.ends_program = close_ends_program;
    return run_window_thread(window_thread, width, height, title, left, top);
}

// A console the process shares with the shell it was started from stays visible: hiding it
// would take the user's command prompt away. Only a console made for this process alone (the
// program was started from the desktop) is hidden.
void hide_console() {
    HWND console = GetConsoleWindow();
    DWORD processes[2];
    if (console && GetConsoleProcessList(processes, 2) == 1) ShowWindow(console, SW_HIDE);
}

void idle_until_window_closes() {
    for (;;) Sleep(INFINITE);
}

void window_set_scale(int scale) {
    W.scale = scale >= 1 && scale <= 4 ? scale : 1;
}

void window_on_close(void (*end)()) {
    W.on_close = end;
}

// A Win32 window has no connection to a display that could be lost.
void window_on_display_lost(void (*)(int)) {}
