/* Brings the lift of the Clavimo simulator to the first floor, then ends the connection.
   Build: cc -o lift_first_floor lift_first_floor.c    Run: ./lift_first_floor [PORT]
   Windows (MinGW): gcc -o lift_first_floor.exe lift_first_floor.c -lws2_32 */
#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32 /* Winsock: the same calls, started once, closesocket instead of close */
#include <winsock2.h>
#define close closesocket
#define usleep(us) Sleep((us) / 1000)
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

static void send_byte(int s, unsigned char b) {
    send(s, (const char *)&b, 1, 0);
}

int main(int argc, char **argv) {
    const int coils[4] = {1, 2, 4, 8}; /* the next coil is one step up, the one before down */
    const int first_floor = 139;       /* step positions from the ground to the first floor */
#ifdef _WIN32
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
#endif
    struct sockaddr_in server = {0};
    server.sin_family = AF_INET;
    server.sin_port = htons(argc > 1 ? atoi(argv[1]) : 9999); /* the simulator's default */
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = (int)socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, (struct sockaddr *)&server, sizeof server) < 0) {
#ifdef _WIN32 /* Winsock sets no errno, so perror would print an unrelated reason */
        fprintf(stderr, "connect: Winsock error %d\n", WSAGetLastError());
#else
        perror("connect");
#endif
        return 1;
    }

    /* One client is served at a time: while another one is, no greeting comes. Give up after
       5 s instead of waiting for ever. */
#ifdef _WIN32
    DWORD wait_ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&wait_ms, sizeof wait_ms);
#else
    struct timeval wait = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
#endif

    char text[64];
    int len = 0, lines = 0, phase, position;
    while (lines < 2 && len < 63 && recv(s, &text[len], 1, 0) == 1)
        if (text[len++] == '\n') lines++;
    text[len] = '\0';
    if (sscanf(text, "%d %d", &phase, &position) != 2) {
        fprintf(stderr,
                "no greeting from the simulator within 5 s: another client may be "
                "connected (one at a time)\n");
        return 1;
    }
    printf("phase %d, lift at %d\n", phase, position);

    int twice = 0;    /* the first step after taking up the phase counts two positions */
    if (phase == 0) { /* coils released: the first byte only takes up the phase */
        send_byte(s, 1);
        phase = 1;
        twice = 1;
    }
    int i = 0;
    while (i < 4 && coils[i] != phase) i++;
    if (i == 4) {
        fprintf(stderr, "phase %d is not a coil pattern: the motor cannot step\n", phase);
        return 1;
    }
    while (position != first_floor) {
        int up = position < first_floor;
        i = (i + (up ? 1 : 3)) % 4;
        send_byte(s, coils[i]);
        position += (up ? 1 : -1) * (twice ? 2 : 1);
        twice = 0;
        usleep(10000); /* slow enough to watch the lift climb */
    }
    send_byte(s, 255); /* done: the next client can come */
    close(s);
    printf("lift at %d\n", position);
    return 0;
}
