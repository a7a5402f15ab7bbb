/* A learner's program that fails third_to_first.yaml: it ignores the greeting and goes one
   floor up from where it thinks the ground is, so the lift ends at the fourth floor. */
#include "learner.h"

int main(void) {
    int s = learner_connect();
    if (s < 0) return 1;
    char greeting[64];
    learner_receive(s, greeting, sizeof greeting);
    unsigned char data[140];
    data[0] = 1;
    for (int i = 0; i < 138; i++) data[1 + i] = COILS[(i + 1) % 4];
    data[139] = 255;
    learner_send(s, data, sizeof data);
    learner_receive(s, greeting, sizeof greeting);
    learner_close(s);
    return 0;
}
