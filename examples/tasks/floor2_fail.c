/* A learner's program that fails floor2.yaml: one step short of the second floor. */
#include "learner.h"

int main(void) {
    return learner_climb(276);
}
