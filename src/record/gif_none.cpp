// record, for a build without a GIF encoder: --gif is refused at start-up.
#include "gif.h"

bool gif_record_to(const std::string &, std::string *error) {
    *error = "this build cannot write GIF files";
    return false;
}

bool gif_finish() {
    return true;
}
