/* A learner's program that passes third_to_first.yaml: it reads where the lift stands from
   the greeting and steps back to position 139. */
#include <stdio.h>
#include <string.h>

#include "learner.h"

int main(void) {
    int s = learner_connect();
    if (s < 0) return 1;
    char greeting[64] = {0};
    int length = 0, lines = 0;
    while (lines < 2 && length < 63 && learner_receive(s, &greeting[length], 1) == 1)
        if (greeting[length++] == '\n') lines++;
    int phase = 0, position = 0;
    if (sscanf(greeting, "%d %d", &phase, &position) != 2) return 1;
    unsigned char data[1024];
    int count = 0, coil = -1, twice = 0;
    for (int i = 0; i < 4; i++)
        if (COILS[i] == phase) coil = i;
    if (coil < 0) { /* released: take up the phase with coil 1 first */
        coil = 0;
        twice = 1;
        data[count++] = COILS[coil];
    }
    while (position > 139 && count < (int)sizeof data - 1) {
        coil = (coil + 3) % 4;
        data[count++] = COILS[coil];
        position -= twice ? 2 : 1;
        twice = 0;
    }
    learner_end_with(s, data, count);
    return 0;
}
