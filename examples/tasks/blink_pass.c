/* A learner's program that passes blink.yaml: LED 0 on (byte 1), then LED 1 on instead
   (byte 2), four times, a change every 500 ms; then 255. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    const char *port = getenv("CLAVIMO_PORT");
    struct sockaddr_in server = {0};
    server.sin_family = AF_INET;
    server.sin_port = htons(port ? atoi(port) : 9999);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, (struct sockaddr *)&server, sizeof server) != 0) return 1;
    char greeting[64];
    recv(s, greeting, sizeof greeting, 0);
    struct timespec half = {0, 500000000};
    for (int i = 0; i < 8; i++) {
        unsigned char byte = i % 2 == 0 ? 1 : 2;
        send(s, &byte, 1, 0);
        if (i < 7) nanosleep(&half, NULL);
    }
    unsigned char end = 255;
    send(s, &end, 1, 0);
    recv(s, greeting, sizeof greeting, 0);
    close(s);
    return 0;
}
