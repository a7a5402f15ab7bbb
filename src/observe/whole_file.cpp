// whole_file: an output written whole and put in place by rename (the state, the screenshot),
// so that a reader finds the old content or the new, never half of it.
//
// The new content goes to a temporary created beside the target with O_CREAT | O_EXCL under a
// name nobody could have foreseen, so that a link planted at that name is never followed. A
// symlink the user named is written through: the file it leads to is replaced, the link stays.
// A device (/dev/null) is written in place without waiting. Depends on the C library only.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "observe.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define open _open
#define write _write
#define close _close
constexpr int CREATE_FLAGS = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
constexpr int CREATE_MODE = _S_IREAD | _S_IWRITE;
constexpr int IN_PLACE_FLAGS = _O_WRONLY | _O_BINARY;
#else
#include <unistd.h>
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int CREATE_MODE = 0666;  // less the umask, as any file the program creates
constexpr int IN_PLACE_FLAGS = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

namespace fs = std::filesystem;

enum class PathKind { Missing, Regular, Device, Other };

static PathKind kind_of(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? PathKind::Missing : PathKind::Other;
    if (S_ISREG(info.st_mode)) return PathKind::Regular;
    if (S_ISCHR(info.st_mode)) return PathKind::Device;
    return PathKind::Other;
}

bool check_whole_file_path(const std::string &path, std::string *error) {
    if (kind_of(path) != PathKind::Other) return true;
    int reason = errno;
    struct stat info {};
    *error = "'" + path + "': ";
    if (stat(path.c_str(), &info) != 0)
        *error += strerror(reason);
    else
        *error += "not a regular file (it is written whole and renamed into place)";
    return false;
}

// On Windows std::filesystem reads a narrow name in the C library's locale, not in the code
// page the file functions use (UTF-8 with the programs' manifest): names go through that one.
#ifdef _WIN32
fs::path path_of(const std::string &name) {
    int length = MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), wide.data(), length);
    return fs::path(wide);
}

static std::string name_of(const fs::path &path) {
    const std::wstring &wide = path.native();
    int length =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string name(size_t(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), name.data(), length, nullptr,
                        nullptr);
    return name;
}
#else
fs::path path_of(const std::string &name) {
    return name;
}

static std::string name_of(const fs::path &path) {
    return path.string();
}
#endif

// Where a symlink chain the user named ends; the path itself when it is none.
static std::string followed(const std::string &path) {
    std::error_code failed;
    fs::path at = path_of(path);
    for (int hop = 0; hop < 40 && fs::is_symlink(at, failed); hop++) {
        fs::path to = fs::read_symlink(at, failed);
        if (failed) break;
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    return name_of(at);
}

static bool write_all(int fd, const std::string &data) {
    const char *from = data.data();
    size_t left = data.size();
    while (left > 0) {
        unsigned part = left > 0x10000 ? 0x10000 : unsigned(left);
        auto n = write(fd, from, part);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // EAGAIN too: a device that would hold the writer up
        from += n;
        left -= size_t(n);
    }
    return true;
}

static bool write_to(int fd, const std::string &data) {
    bool written = write_all(fd, data);
    int reason = errno;
    if (close(fd) != 0 && written) return false;
    errno = reason;
    return written;
}

static std::string unforeseeable_suffix() {
    static std::atomic<unsigned> made{0};
    static const unsigned start = std::random_device{}();
    std::minstd_rand mix(start ^ (made++ * 2654435761u) ^
                         unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    char text[16];
    snprintf(text, sizeof text, ".%08x", unsigned(mix()));
    return text;
}

// A fresh file beside the target, never one that was there; -1 with errno.
static int create_temporary(const std::string &target, std::string *temporary) {
    for (int attempt = 0; attempt < 100; attempt++) {
        *temporary = target + unforeseeable_suffix() + ".part";
        int fd = open(temporary->c_str(), CREATE_FLAGS, CREATE_MODE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

static bool write_in_place(const std::string &path, const std::string &data, int flags) {
    int fd = open(path.c_str(), flags);
    return fd >= 0 && write_to(fd, data);
}

bool write_whole_file(const std::string &path, const std::string &data) {
    std::string target = followed(path);
    PathKind kind = kind_of(target);
    if (kind == PathKind::Device) return write_in_place(target, data, IN_PLACE_FLAGS);
    if (kind == PathKind::Other) return false;
    std::string temporary;
    int fd = create_temporary(target, &temporary);
    // A folder that takes no new file still lets a file already there be rewritten.
    if (fd < 0 && kind == PathKind::Regular)
        return write_in_place(target, data, IN_PLACE_FLAGS | O_TRUNC);
    if (fd < 0) return false;
    std::error_code failed;
    if (write_to(fd, data)) {
        fs::rename(path_of(temporary), path_of(target), failed);  // replaces it on Windows too
        if (!failed) return true;
        errno = failed.value();
    }
    int reason = errno;
    remove(temporary.c_str());
    errno = reason;
    return false;
}
