/* A learner's program that fails floor2.yaml: one step short of the second floor. */
#include "learner.h"

int main(void) {
    int s = learner_connect();
    if (s < 0) return 1;
    char greeting[64];
    learner_receive(s, greeting, sizeof greeting);
    unsigned char data[278];
    data[0] = 1;
    for (int i = 0; i < 276; i++) data[1 + i] = COILS[(i + 1) % 4];
    data[277] = 255;
    learner_send(s, data, sizeof data);
    learner_receive(s, greeting, sizeof greeting);
    learner_close(s);
    return 0;
}
