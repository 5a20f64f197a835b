#pragma once
// The far end of a loopback connection in a test (the mail program, a
// client of the fake provider): connects, sends, and collects whatever
// arrives while the event loop runs.

#include <QHostAddress>
#include <QTcpSocket>
#include <string>

class TTestClient {
public:
    TTestClient();
    ~TTestClient(); // drops the connection
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    // Each wait below raises EPumpTimeOut when it is not met in time.
    void Connect(quint16 port, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    void Send(const std::string& text);
    // Until Got holds text.
    void WaitFor(const std::string& text);
    // Until Got holds size bytes or the connection has closed; removes up
    // to size bytes from the front of Got and returns them.
    std::string Take(size_t size);
    void WaitClosed();
    // Closes after what was sent has gone out.
    void Close();
    // Drops the connection at once with a reset, as a mail program that is
    // killed or loses its network does.
    void Abort();

    std::string Got;     // everything received and not taken
    bool Closed = false; // the peer or Close ended the connection

private:
    QTcpSocket Socket_;
};
