/* learner.h: the few socket calls the example learners' programs make, the same on Linux and
   on Windows. Each program is one file with this header beside it:
     Linux:            cc -o floor2_pass floor2_pass.c
     Windows (MinGW):  gcc -o floor2_pass.exe floor2_pass.c -lws2_32
   The simulator is at CLAVIMO_HOST:CLAVIMO_PORT, as clavimo-check tells every program, or
   127.0.0.1:9999 without them. */
#include <stdlib.h>
#ifdef _WIN32 /* Winsock: the same calls, started once, closesocket instead of close */
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

static const unsigned char COILS[4] = {1, 2, 4, 8};

/* A connection to the simulator, or -1. */
static inline int learner_connect(void) {
#ifdef _WIN32
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
#endif
    const char *host = getenv("CLAVIMO_HOST");
    const char *port = getenv("CLAVIMO_PORT");
    struct sockaddr_in server = {0};
    server.sin_family = AF_INET;
    server.sin_port = htons(port ? atoi(port) : 9999);
    if (inet_pton(AF_INET, host ? host : "127.0.0.1", &server.sin_addr) != 1) return -1;
    int s = (int)socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, (struct sockaddr *)&server, sizeof server) != 0) return -1;
    return s;
}

static inline void learner_send(int s, const unsigned char *bytes, int count) {
    while (count > 0) {
        int sent = (int)send(s, (const char *)bytes, count, 0);
        if (sent <= 0) return;
        bytes += sent;
        count -= sent;
    }
}

static inline int learner_receive(int s, char *buffer, int size) {
    return (int)recv(s, buffer, size, 0);
}

static inline void learner_sleep_ms(int ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&wait, NULL);
#endif
}

static inline void learner_close(int s) {
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

/* Connects and reads the greeting: the connection, or -1. */
static inline int learner_greeted(void) {
    int s = learner_connect();
    char greeting[64];
    if (s >= 0) learner_receive(s, greeting, sizeof greeting);
    return s;
}

/* Sends the bytes and then 255 in one write, and waits until the simulator closes the
   connection after 255. */
static inline void learner_end_with(int s, unsigned char *bytes, int count) {
    char rest[64];
    bytes[count] = 255;
    learner_send(s, bytes, count + 1);
    learner_receive(s, rest, sizeof rest);
    learner_close(s);
}

/* The take-up (coil 1) and then `steps` steps up, then 255. 0, or 1 without a simulator. */
static inline int learner_climb(int steps) {
    unsigned char data[1024];
    int s = learner_greeted();
    if (s < 0 || steps + 2 > (int)sizeof data) return 1;
    data[0] = 1;
    for (int i = 0; i < steps; i++) data[1 + i] = COILS[(i + 1) % 4];
    learner_end_with(s, data, steps + 1);
    return 0;
}

/* LED 0 on (byte 1), then LED 1 on instead (byte 2), four times, a change every
   interval_ms; then 255. 0, or 1 without a simulator. */
static inline int learner_blink(int interval_ms) {
    int s = learner_greeted();
    if (s < 0) return 1;
    for (int i = 0; i < 8; i++) {
        unsigned char byte = i % 2 == 0 ? 1 : 2;
        learner_send(s, &byte, 1);
        if (i < 7) learner_sleep_ms(interval_ms);
    }
    unsigned char end[1];
    learner_end_with(s, end, 0);
    return 0;
}
