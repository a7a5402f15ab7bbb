/* A learner's program that passes floor2.yaml: the take-up, 277 steps forward, then 255. */
#include "learner.h"

int main(void) {
    return learner_climb(277);
}
