#pragma once
// Distance on loopback: relays that hold every chunk (TCP) or datagram
// (UDP) back for a fixed time in either direction before passing it on, so
// a benchmark can put a provider or a central server some way off. Each
// relay runs on a thread of its own.

#include <atomic>
#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <queue>
#include <string>
#include <thread>
#include <vector>

// Accepts connections on a loopback port and connects each to the target
// port on 127.0.0.1. Bytes keep their order; a side that closes is passed
// on (as a half close) once what it sent before has gone through.
class TTcpDelayRelay {
public:
    TTcpDelayRelay(int targetPort, std::chrono::microseconds delay);
    ~TTcpDelayRelay();
    TTcpDelayRelay(const TTcpDelayRelay&) = delete;
    TTcpDelayRelay& operator=(const TTcpDelayRelay&) = delete;

    int Port = 0;

private:
    struct THeld {
        std::chrono::steady_clock::time_point Due;
        std::string Bytes;
    };
    // Side 0 is the accepted connection, side 1 the one to the target;
    // Held[i] was read from side i and goes to the other side.
    struct TLink {
        int Fd[2] = {-1, -1};
        std::deque<THeld> Held[2];
        bool Ended[2] = {false, false};
        bool Passed[2] = {false, false}; // the end was passed on
    };

    void Run();
    void Accept();

    int TargetPort_;
    std::chrono::microseconds Delay_;
    int Listener_ = -1;
    std::vector<TLink> Links_;
    std::atomic<bool> Stop_{false};
    std::thread Thread_;
};

// Forwards datagrams between a client and a server port on loopback.
// Replies go to the client that sent last (the benchmarks have one client
// at a time).
class TUdpDelayRelay {
public:
    TUdpDelayRelay(int serverPort, std::chrono::microseconds delay);
    ~TUdpDelayRelay();
    TUdpDelayRelay(const TUdpDelayRelay&) = delete;
    TUdpDelayRelay& operator=(const TUdpDelayRelay&) = delete;

    int Port = 0;

private:
    struct THeld {
        std::chrono::steady_clock::time_point Due;
        bool ToServer = false;
        std::string Datagram;
        bool operator>(const THeld& other) const { return Due > other.Due; }
    };

    void Run();

    std::chrono::microseconds Delay_;
    int Front_ = -1;
    int Back_ = -1;
    sockaddr_in Client_{};
    std::priority_queue<THeld, std::vector<THeld>, std::greater<>> Held_;
    std::atomic<bool> Stop_{false};
    std::thread Thread_;
};
