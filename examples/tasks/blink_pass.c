/* A learner's program that passes blink.yaml: LED 0 on (byte 1), then LED 1 on instead
   (byte 2), four times, a change every 500 ms; then 255. */
#include "learner.h"

int main(void) {
    return learner_blink(500);
}
