/*
 * Lets sibling programs ask the running client to quit over a per-user local socket in the runtime
 * folder. The asking side connects, sends the QUIT line and waits for OK. The client's
 * TClientQuitServer answers each whole QUIT line and then emits QuitRequested. Listen removes a
 * leftover socket file only after a connect attempt finds no live listener.
 */
#include "platform/ClientQuit.h"

#include "platform/AppFolder.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace {
const char kQuitRequest[] = "QUIT\n";
const char kQuitAnswer[] = "OK\n";
} // namespace

std::string ClientSocketPath() {
    return JoinPath(RuntimeFolder(), "TClient.socket");
}

bool PostQuitToClient(int timeoutMs) {
    // A blocking exchange is fine here: the asking programs wait for the
    // answer anyway, and it takes milliseconds.
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(ClientSocketPath()));
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kQuitRequest);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // Waits until the whole answer has arrived: three bytes, the length of kQuitAnswer without its
    // terminator. A timeout ends the loop, and the check below then judges whatever came.
    while (socket.bytesAvailable() < static_cast<qint64>(sizeof(kQuitAnswer) - 1)) {
        if (!socket.waitForReadyRead(timeoutMs))
            break;
    }
    return socket.readAll().startsWith("OK");
}

bool ClientWindowExists() {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(ClientSocketPath()));
    bool found = socket.waitForConnected(1000);
    socket.abort();
    return found;
}

TClientQuitServer::TClientQuitServer(QObject* parent)
    : QObject(parent), Server_(new QLocalServer(this)) {
    // Only the same user can connect.
    Server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(Server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = Server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Only a complete line is acted on. A partial one stays buffered until more bytes
                // raise readyRead again.
                if (!peer->canReadLine())
                    return;
                QByteArray line = peer->readLine();
                if (line == kQuitRequest) {
                    peer->write(kQuitAnswer);
                    peer->flush();
                    emit QuitRequested();
                }
            });
        }
    });
}

TClientQuitServer::~TClientQuitServer() {
    Server_->close();
}

bool TClientQuitServer::Listen() {
    QString path = QString::fromStdString(ClientSocketPath());
    // A socket file left by a client that crashed would block the listen.
    if (!ClientWindowExists())
        QLocalServer::removeServer(path);
    return Server_->listen(path);
}
