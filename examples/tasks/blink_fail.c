/* A learner's program that fails blink.yaml: it blinks four times, but twice as fast. */
#include "learner.h"

int main(void) {
    int s = learner_connect();
    if (s < 0) return 1;
    char greeting[64];
    learner_receive(s, greeting, sizeof greeting);
    for (int i = 0; i < 8; i++) {
        unsigned char byte = i % 2 == 0 ? 1 : 2;
        learner_send(s, &byte, 1);
        learner_sleep_ms(250);
    }
    unsigned char end = 255;
    learner_send(s, &end, 1);
    learner_receive(s, greeting, sizeof greeting);
    learner_close(s);
    return 0;
}
