// screenshot_none: for a build without a PNG encoder (Debian has no libspng for MinGW):
// --screenshot is refused at start with the reason, before any file is created.
#include "app.h"

bool screenshots_available(std::string *error) {
    *error = "PNG screenshots are not available in this build (it has no PNG encoder)";
    return false;
}

bool write_screenshot(const std::string &, std::string *error) {
    return screenshots_available(error);
}
