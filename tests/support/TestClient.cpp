/*
 * Wraps a QTcpSocket whose signals append incoming data to Got and set Closed. Every wait runs the
 * event loop through PumpUntil with a 10 s limit, so data arrives only while some wait is pumping.
 */
#include "tests/support/TestClient.h"

#include "platform/Pump.h"

#include <sys/socket.h>

namespace {
constexpr int kWait = 10000;
}

TTestClient::TTestClient() {
    QObject::connect(&Socket_, &QIODevice::readyRead,
                     [this] { Got += Socket_.readAll().toStdString(); });
    QObject::connect(&Socket_, &QAbstractSocket::disconnected, [this] { Closed = true; });
}

TTestClient::~TTestClient() {
    // Signals are cut first, so abort cannot run the handlers that write Got and Closed during
    // teardown.
    QObject::disconnect(&Socket_, nullptr, nullptr, nullptr);
    Socket_.abort();
}

void TTestClient::Connect(quint16 port, const QHostAddress& address) {
    Socket_.connectToHost(address, port);
    PumpUntil([this] { return Socket_.state() == QAbstractSocket::ConnectedState; }, kWait,
              "cannot connect to port " + std::to_string(port));
}

void TTestClient::Send(const std::string& text) {
    Socket_.write(text.data(), static_cast<qint64>(text.size()));
    Socket_.flush();
}

void TTestClient::WaitFor(const std::string& text) {
    PumpUntil([&] { return Got.find(text) != std::string::npos; }, kWait, "waiting for " + text);
}

std::string TTestClient::Take(size_t size) {
    // Returns fewer than size bytes, or none, when the peer closed first.
    PumpUntil([&] { return Got.size() >= size || Closed; }, kWait, "no reply");
    std::string front = Got.substr(0, size);
    Got.erase(0, size);
    return front;
}

void TTestClient::WaitClosed() {
    PumpUntil([this] { return Closed; }, kWait, "the connection stays open");
}

void TTestClient::Close() {
    Socket_.disconnectFromHost();
}

void TTestClient::Abort() {
    if (Socket_.socketDescriptor() >= 0) {
        // Linger on with a zero timeout makes the close send a reset instead of an orderly
        // shutdown. This is skipped when the socket has no descriptor.
        const linger reset{1, 0};
        ::setsockopt(static_cast<int>(Socket_.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                     sizeof reset);
    }
    Socket_.abort();
    // Set directly, so later waits on Closed end at once.
    Closed = true;
}
