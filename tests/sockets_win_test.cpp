// The Winsock wrappers (src/net/sockets_win.cpp) as a Windows program: their reports, the
// socket library's start-up and release, and how a port is bound without address reuse. Runs
// under Wine in the Windows build; each case is a process of its own (ctest runs one case at
// a time), so no case sees another's start-ups.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring in the older winsock.h.
#include <iphlpapi.h>
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sockets.h"

namespace {

// What descriptor fd (1 or 2) received while `run` ran: before diag_start the wrappers'
// messages are written there at once, on the caller's thread.
std::string captured(int fd, const std::function<void()> &run) {
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "clv", 0, path);
    int file = _open(path, _O_RDWR | _O_BINARY | _O_TRUNC);
    int saved = _dup(fd);
    _dup2(file, fd);
    run();
    _dup2(saved, fd);
    _close(saved);
    std::string text;
    char buffer[512];
    _lseek(file, 0, SEEK_SET);
    for (int n; (n = _read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    _close(file);
    DeleteFileA(path);
    return text;
}

// A plain listening socket of the test's own on a port the system picks; its port in *port.
SOCKET listening_holder(int *port) {
    SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    int length = sizeof address;
    if (bind(holder, (sockaddr *)&address, sizeof address) != 0 ||
        getsockname(holder, (sockaddr *)&address, &length) != 0 || listen(holder, 1) != 0) {
        closesocket(holder);
        return INVALID_SOCKET;
    }
    *port = ntohs(address.sin_port);
    return holder;
}

SOCKET connected_to(int port) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(u_short(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, (sockaddr *)&address, sizeof address) != 0) {
        closesocket(client);
        return INVALID_SOCKET;
    }
    return client;
}

// The TCP states of the connections whose local port is `port`, as the system lists them.
std::vector<DWORD> tcp_states_on(int port) {
    // The table is the whole machine's: another program's connection may make it grow between
    // asking its size and reading it, and the read then fails with the size it needs now.
    ULONG size = 0;
    std::vector<char> table;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; result == ERROR_INSUFFICIENT_BUFFER && tries < 10; tries++) {
        table.resize(size);
        result = GetTcpTable(size ? (MIB_TCPTABLE *)table.data() : nullptr, &size, FALSE);
    }
    std::vector<DWORD> states;
    auto rows = (MIB_TCPTABLE *)table.data();
    if (result != NO_ERROR) return states;
    for (DWORD i = 0; i < rows->dwNumEntries; i++)
        if (ntohs(u_short(rows->table[i].dwLocalPort)) == port)
            states.push_back(rows->table[i].dwState);
    return states;
}

// The connection's end reaches TIME_WAIT once the peer's close is taken in, which Wine may do
// after closesocket has returned.
bool reaches_time_wait(int port, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        std::vector<DWORD> states = tcp_states_on(port);
        if (std::find(states.begin(), states.end(), DWORD(MIB_TCP_STATE_TIME_WAIT)) != states.end())
            return true;
        Sleep(10);
    }
    return false;
}

class Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
};

TEST(SocketErrorText, IsTheSystemsTextWithoutItsLineEndOrTheNumber) {
    // No system has a text for this one.
    EXPECT_STREQ(socket_error_text(10999), "Winsock error 10999");
    // Windows and Wine both have texts for these, Wine none for WSAEADDRINUSE.
    for (int code : {WSAECONNREFUSED, WSAECONNRESET, WSAEADDRINUSE}) {
        std::string text = socket_error_text(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
        EXPECT_NE(text.back(), ' ') << code;
        bool has_text = code != WSAEADDRINUSE;
        EXPECT_TRUE(!has_text || text.rfind("Winsock error", 0) != 0) << text;
    }
}

// perror would print errno's reason, which Winsock never sets.
TEST(SocketReports, ArePerrorsFormWithWinsocksErrorNotErrno) {
    EXPECT_EQ(captured(2,
                       [] {
                           errno = ENOENT;
                           WSASetLastError(10999);
                           report_socket_error("Errore: accept()");
                       }),
              "Errore: accept(): Winsock error 10999\n");
}

// The release reports its result when the library was not started; a start-up and its
// release print nothing. No line feed follows the report.
TEST(SocketLibrary, ReleaseWithoutStartUpIsReportedWithItsResult) {
    while (WSACleanup() == 0) {
    }
    EXPECT_EQ(captured(1, win_fine), "Attenzione, win_fine() : esito [-1]=");
    EXPECT_EQ(captured(1,
                       [] {
                           win_inizio();
                           win_fine();
                       }),
              "");
}

// With address reuse Windows would let the bind take a port another program listens on
// (Wine refuses it with WSAEACCES instead); without it the bind fails as the port is in use.
TEST_F(Sockets, APortInUseIsNotTakenWhileOneInTimeWaitIsBoundAgain) {
    int port = 0;
    SOCKET holder = listening_holder(&port);
    ASSERT_NE(holder, INVALID_SOCKET);
    int sock = open_socket();
    ASSERT_GE(sock, 0);
    BOOL reuse = TRUE;
    int length = sizeof reuse;
    ASSERT_EQ(getsockopt(SOCKET(sock), SOL_SOCKET, SO_REUSEADDR, (char *)&reuse, &length), 0);
    EXPECT_FALSE(reuse);
    bool bound = true;
    std::string report = captured(2, [&] { bound = bind_socket(port, sock); });
    EXPECT_FALSE(bound);
    EXPECT_EQ(report, std::string("Errore  bind(): ") + socket_error_text(WSAEADDRINUSE) + "\n");
    closesocket(holder);

    // The server closes first, as after 255, so its end of the connection waits in TIME_WAIT.
    int listening = open_socket();
    ASSERT_TRUE(bind_socket(port, listening) && listen_socket(listening));
    SOCKET client = connected_to(port);
    ASSERT_NE(client, INVALID_SOCKET);
    int served = accept_client(listening);
    ASSERT_GE(served, 0);
    close_socket(served);
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0);
    closesocket(client);
    close_socket(listening);
    EXPECT_TRUE(reaches_time_wait(port, 2000));

    int again = open_socket();
    EXPECT_TRUE(bind_socket(port, again) && listen_socket(again));
    close_socket(again);
}

TEST_F(Sockets, AWaitingByteIsTakenWithoutWaitingForOne) {
    int port = 0;
    SOCKET holder = listening_holder(&port);
    ASSERT_NE(holder, INVALID_SOCKET);
    SOCKET client = connected_to(port);
    ASSERT_NE(client, INVALID_SOCKET);
    int served = accept_client(int(holder));
    ASSERT_GE(served, 0);
    unsigned char byte = 0;
    EXPECT_EQ(receive_waiting_byte(served, &byte), RECEIVE_WOULD_WAIT);
    // A receive with nothing there waits for the byte, on the same connection.
    std::thread late([client] {
        Sleep(50);
        send(client, "\x05", 1, 0);
    });
    EXPECT_EQ(receive_bytes(served, &byte, 1), 1);
    EXPECT_EQ(byte, 0x05);
    late.join();
    EXPECT_EQ(receive_waiting_byte(served, &byte), RECEIVE_WOULD_WAIT);
    ASSERT_EQ(send(client, "\x2a\x07", 2, 0), 2);
    int got = RECEIVE_WOULD_WAIT;
    for (int i = 0; i < 100 && got == RECEIVE_WOULD_WAIT; i++) {
        got = receive_waiting_byte(served, &byte);
        if (got == RECEIVE_WOULD_WAIT) Sleep(10);
    }
    EXPECT_EQ(got, 1);
    EXPECT_EQ(byte, 0x2a);
    EXPECT_EQ(receive_waiting_byte(served, &byte), 1);  // one byte a call
    EXPECT_EQ(byte, 0x07);
    EXPECT_EQ(receive_waiting_byte(served, &byte), RECEIVE_WOULD_WAIT);
    closesocket(client);
    EXPECT_EQ(receive_bytes(served, &byte, 1), 0);  // a peer that has gone
    close_socket(served);
    closesocket(holder);
}

}  // namespace
