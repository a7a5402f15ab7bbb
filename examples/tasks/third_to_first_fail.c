/* A learner's program that fails third_to_first.yaml: it ignores the greeting and goes one
   floor up from where it thinks the ground is, so the lift ends at the fourth floor. */
#include "learner.h"

int main(void) {
    return learner_climb(138);
}
