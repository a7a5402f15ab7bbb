/* A learner's program that passes floor2.yaml: the take-up, 277 steps forward, then 255. */
#include "learner.h"

int main(void) {
    int s = learner_connect();
    if (s < 0) return 1;
    char greeting[64];
    learner_receive(s, greeting, sizeof greeting);
    unsigned char data[279];
    data[0] = 1;
    for (int i = 0; i < 277; i++) data[1 + i] = COILS[(i + 1) % 4];
    data[278] = 255;
    learner_send(s, data, sizeof data);
    learner_receive(s, greeting, sizeof greeting); /* the simulator closes after 255 */
    learner_close(s);
    return 0;
}
