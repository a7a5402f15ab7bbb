/* A learner's program that fails blink.yaml: it blinks four times, but twice as fast. */
#include "learner.h"

int main(void) {
    return learner_blink(250);
}
