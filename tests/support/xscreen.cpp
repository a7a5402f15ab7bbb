/*
 * Finds a program's window by its title, reads its pixels back from the X server and can run a
 * private Xvfb to do so. find_window records the window's place in root coordinates, and grab
 * later copies that rectangle from the root, so a window that moves or changes size in between has
 * to be found again. wait_for_screen repeats grab until the caller's predicate holds.
 * start_own_xserver reserves a display number, forks the server and connects to it;
 * stop_own_xserver undoes each of those steps and also serves as the cleanup when starting fails
 * halfway.
 */
#include "xscreen.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "child_process.h"

static std::string window_title(Display *display, Window w) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    std::string title;
    // The length counts 32-bit units, so up to 4096 bytes of title are read. Without this property
    // data stays null and the older WM_NAME is tried below.
    if (XGetWindowProperty(display, w, net_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        title.assign((const char *)data, count);
        XFree(data);
        return title;
    }
    char *name = nullptr;
    if (XFetchName(display, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Depth first, and the first match wins. A window must be viewable, meaning it and its ancestors
// are mapped, because an unmapped one with the right title has no pixels to read yet. *found is
// written only on a match.
static bool search_tree(Display *display, Window w, const std::string &title, WindowInfo *found) {
    XWindowAttributes attributes;
    if (window_title(display, w) == title && XGetWindowAttributes(display, w, &attributes) &&
        attributes.map_state == IsViewable) {
        Window child;
        found->id = w;
        found->width = attributes.width;
        found->height = attributes.height;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame, so the window's own corner is translated to the root instead.
        XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &found->x, &found->y,
                              &child);
        return true;
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    // A window that has vanished ends only its own branch; the search goes on with its siblings.
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return false;
    bool hit = false;
    for (unsigned int i = 0; i < count && !hit; i++)
        hit = search_tree(display, children[i], title, found);
    if (children) XFree(children);
    return hit;
}

int ignore_x_error(Display *, XErrorEvent *) {
    return 0;
}

// Tests share one X server: a window of another test's program may vanish while the tree is
// walked, and Xlib's default handler would end this test for the BadWindow that follows.
bool find_window(Display *display, const std::string &title, int timeout_ms, WindowInfo *found) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Xlib keeps one error handler for the whole process, not one per display, so the earlier one
    // is put back before returning.
    XErrorHandler before = XSetErrorHandler(ignore_x_error);
    bool hit = false;
    while (!hit && std::chrono::steady_clock::now() < deadline) {
        hit = search_tree(display, DefaultRootWindow(display), title, found);
        if (!hit) usleep(20000);
    }
    XSync(display, False);  // errors of this walk reach the handler that ignores them
    XSetErrorHandler(before);
    return hit;
}

// The shift that brings a channel down to bit 0: a mask of 0xFF0000 gives 16, and an empty mask
// gives 0. Values are not rescaled, so the 0xRRGGBB result relies on channels of eight bits.
static int low_bit(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, shift++;
    return shift;
}

Screenshot grab(Display *display, const WindowInfo &window) {
    Screenshot shot;
    // Reading from the root gives what is visible on the screen, including any other window lying
    // on top.
    XImage *image = XGetImage(display, DefaultRootWindow(display), window.x, window.y,
                              unsigned(window.width), unsigned(window.height), AllPlanes, ZPixmap);
    if (!image) return shot;
    shot.width = window.width;
    shot.height = window.height;
    shot.rgb.resize(size_t(shot.width) * shot.height);
    int rs = low_bit(image->red_mask), gs = low_bit(image->green_mask),
        bs = low_bit(image->blue_mask);
    for (int y = 0; y < shot.height; y++)
        for (int x = 0; x < shot.width; x++) {
            unsigned long p = XGetPixel(image, x, y);
            uint32_t r = (p & image->red_mask) >> rs, g = (p & image->green_mask) >> gs,
                     b = (p & image->blue_mask) >> bs;
            shot.rgb[size_t(y) * shot.width + x] = (r << 16) | (g << 8) | b;
        }
    XDestroyImage(image);
    return shot;
}

void request_close(Display *display, const WindowInfo &window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // This is the message a window manager sends for its close button: the program is asked to
    // close and may run its own shutdown. Nothing here waits for it to do so.
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window.id, False, NoEventMask, &event);
    // No reply is read after this, so without the flush the event could stay in Xlib's buffer.
    XFlush(display);
}

bool save_ppm(const Screenshot &shot, const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fprintf(f, "P6\n%d %d\n255\n", shot.width, shot.height);
    for (uint32_t p : shot.rgb) {
        // Each cast keeps the low eight bits: 0x800000 is written as 128, 0, 0.
        unsigned char c[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
        fwrite(c, 1, 3, f);
    }
    return fclose(f) == 0;
}

bool wait_for_screen(Display *display, const WindowInfo &window,
                     const std::function<bool(const Screenshot &)> &shows,
                     const std::string &failure_path) {
    Screenshot last;
    // 250 rounds with 20 ms between them allow about 5 s, plus the time the grabs take. A shot of
    // width 0 means the grab failed and is not shown to the predicate.
    for (int i = 0; i < 250; i++) {
        last = grab(display, window);
        if (last.width && shows(last)) return true;
        usleep(20000);
    }
    save_ppm(last, failure_path);
    return false;
}

// Xvfb writes the number and its line feed in two writes: a reader that closes the pipe after
// the first would end the server with SIGPIPE, so the line is read to its end.
static std::string display_number_from(int fd) {
    std::string number;
    char c = 0;
    while (number.size() < 16 && read(fd, &c, 1) == 1 && c != '\n') number += c;
    // End of file or 16 characters without a line feed leaves another character in c, and the
    // incomplete number is discarded.
    return c == '\n' ? number : std::string();
}

// The first display number from 10 up with neither a socket nor a live lock, its lock file
// made exclusively with this process's pid in it; a lock whose process is gone is taken over.
// -1 when none is free.
static int claim_display(std::string *lock) {
    for (int n = 10; n < 1000; n++) {
        std::string path = "/tmp/.X" + std::to_string(n) + "-lock";
        if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) continue;
        // O_EXCL makes creation the claim itself: of two tests trying the same number at once,
        // only one succeeds.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            char pid[16];
            int length = snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
            bool written = write(fd, pid, length) == length;
            close(fd);
            if (!written) {
                unlink(path.c_str());
                return -1;
            }
            *lock = path;
            return n;
        }
        FILE *file = fopen(path.c_str(), "r");
        int holder = 0;
        // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH frees the
        // lock, since EPERM means a live process of another user. A lock still empty because its
        // maker is about to write it does not parse and counts as held.
        if (file && fscanf(file, "%d", &holder) == 1 && kill(holder, 0) != 0 && errno == ESRCH)
            if (unlink(path.c_str()) == 0) n--;  // taken over: this number again
        if (file) fclose(file);
    }
    return -1;
}

bool start_own_xserver(const std::string &screen, OwnXServer *server) {
    *server = OwnXServer{};
    int claimed = claim_display(&server->lock);
    if (claimed < 0) return false;
    std::string name = ":" + std::to_string(claimed);
    int ends[2];
    if (pipe(ends) != 0) {
        // Only the lock exists so far, and this removes it.
        stop_own_xserver(server);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        close(ends[0]);
        int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, 0);
        dup2(quiet, 1);
        dup2(quiet, 2);
        // The write end was made without close-on-exec, so it survives the exec and Xvfb can be
        // told its number.
        std::string fd = std::to_string(ends[1]);
        execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
               screen.c_str(), "-nolisten", "tcp", "-noreset", (char *)nullptr);
        // _exit skips the exit handlers and stdio buffers copied from the test process. It also
        // closes the write end, so a failed exec reaches the parent as end of file.
        _exit(127);
    }
    // While the parent held this end open, the read below would never see end of file if Xvfb died
    // early.
    close(ends[1]);
    // Written once the server accepts clients.
    std::string number = pid > 0 ? display_number_from(ends[0]) : std::string();
    close(ends[0]);
    // Stored before the check below, so that stop_own_xserver can end and reap a child that
    // reported no number.
    server->pid = pid;
    server->name = name;
    if (number.empty()) {
        stop_own_xserver(server);
        return false;
    }
    for (int i = 0; i < 250 && !server->display; i++) {
        server->display = XOpenDisplay(server->name.c_str());
        if (!server->display) usleep(20000);
    }
    if (!server->display) stop_own_xserver(server);
    return server->display != nullptr;
}

void stop_own_xserver(OwnXServer *server) {
    // The connection goes first, while the server still runs to receive the close.
    if (server->display) XCloseDisplay(server->display);
    server->display = nullptr;
    if (server->pid > 0) {
        kill(server->pid, SIGTERM);
        // The lock is removed only after the server has been reaped, so no other test claims the
        // number while it is still in use. The fields are reset along the way, which makes a
        // second call harmless.
        waitpid(server->pid, nullptr, 0);
    }
    server->pid = -1;
    if (!server->lock.empty()) unlink(server->lock.c_str());
    server->lock.clear();
}
