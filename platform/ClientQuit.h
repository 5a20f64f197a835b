#pragma once
#include <QObject>
#include <string>

class QLocalServer;

// Stands in for the client's main window class "TClient": the running
// client listens on a per-user local socket in the runtime folder, and
// Configure and UpdateCorvessa find it there and ask it to quit.

// Path of the client's local socket.
std::string ClientSocketPath();

// Asks a running client to quit, as posting the quit message to its window
// did. True when a client was found and took the request; false at once
// when no client listens.
bool PostQuitToClient(int timeoutMs = 2000);

// True when a client listens on the socket.
bool ClientWindowExists();

// The client's side: emits QuitRequested when a sibling program asks.
class TClientQuitServer : public QObject {
    Q_OBJECT
public:
    explicit TClientQuitServer(QObject* parent = nullptr);
    ~TClientQuitServer() override;
    // False when the socket cannot be opened.
    bool Listen();

signals:
    void QuitRequested();

private:
    QLocalServer* Server_;
};
