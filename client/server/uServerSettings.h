#pragma once
// What the client's requests to the central server and the stamp servers
// are configured by: where the servers listen, and how long each exchange
// may take. The requests themselves go through TCentralClient.

#include <string>

// Default of the "Host" setting and the host of the trust service. The
// bundled reference server runs on this machine, so a fresh install is
// served out of the box.
inline constexpr char kCentralServerDefaultHost[] = "localhost";

// The SERVER settings the requests use, read afresh for every request.
struct TServerSettings {
    std::string Host = kCentralServerDefaultHost;
    int AuthPort = 2600;
    int ForewardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
};

// Waits of the exchanges, in milliseconds. Tests shorten them.
struct TServerTimeouts {
    int PortTestMs = 10000;  // each PORTTEST
    int RequestMs = 15000;   // each AUTHORIZE, STAMP, VALIDATE and trust question
    int RetryPauseMs = 5000; // pause after a failed AUTHORIZE or STAMP
    int WriteMs = 5000;      // wait for the socket to take a datagram
};
