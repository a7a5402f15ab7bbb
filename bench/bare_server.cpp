// bare_server: the serving cycle with nothing drawn, as the yardstick for the simulator's
// throughput. Each cycle listens on 127.0.0.1, accepts one client, greets it with "0\n0\n"
// in two sends, then receives one byte per call: 255 (or a peer that has gone) ends the
// cycle and the next one listens anew on the same port; 0 ends the program.
//
// Usage: bare_server [port]. With no port (or 0) it takes a free one. Either way it prints
// "port N" on standard output once it listens for the first time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

static int listen_on(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, (sockaddr *)&addr, sizeof addr) < 0 || listen(sock, 5) < 0) {
        perror("bare_server: bind/listen");
        close(sock);
        return -1;
    }
    return sock;
}

static int bound_port(int sock) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    getsockname(sock, (sockaddr *)&addr, &length);
    return ntohs(addr.sin_port);
}

static long receive_one(int sock, unsigned char *byte) {
    long got;
    do got = recv(sock, byte, 1, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

// One cycle; false when the client sent 0.
static bool serve_once(int port) {
    int listening = listen_on(port);
    if (listening < 0) exit(1);
    int client = accept(listening, nullptr, nullptr);
    if (client < 0) {
        close(listening);
        return true;
    }
    send(client, "0\n", 2, MSG_NOSIGNAL);
    send(client, "0\n", 2, MSG_NOSIGNAL);
    bool go_on = true;
    for (;;) {
        unsigned char byte = 0;
        if (receive_one(client, &byte) <= 0 || byte == 255) break;
        if (byte == 0) {
            go_on = false;
            break;
        }
    }
    close(listening);
    close(client);
    return go_on;
}

int main(int argc, char **argv) {
    int port = argc > 1 ? atoi(argv[1]) : 0;
    // Take the port once, so that every later cycle listens on the same one.
    int first = listen_on(port);
    if (first < 0) return 1;
    port = bound_port(first);
    close(first);
    printf("port %d\n", port);
    fflush(stdout);
    while (serve_once(port)) {
    }
    return 0;
}
