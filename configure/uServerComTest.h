#pragma once
// The test of the central server's UDP ports: PORTTEST on 2600 to 2603,
// and on port 80 when those are blocked. The outcome ("Flag") and the
// ports to use go into the client's settings file, the other keys of
// which stay as they are.

#include <functional>
#include <string>
#include <vector>

class TPlainUDPSocket;
class TPrompter;

inline constexpr char kPortsOkNormal[] = "Communication OK, Using normal UDP ports 2600-2603";
inline constexpr char kPortsOk80[] = "Communication OK, Using UDP port 80";

// The explanation of the dialog and the message of a failed test.
std::string PortTestExplanation();
std::string PortTestFailedText();

class TPortTest {
public:
    // settingsFile: the client's "CorvessaClient.Ini".
    explicit TPortTest(std::string settingsFile);

    // Shown before each try ("<host> <port> Try <k>").
    std::function<void(const std::string&)> OnStatus;

    // The ports tried, in order, and the one tried when any of them fails.
    std::vector<int> NormalPorts{2600, 2601, 2602, 2603};
    int FallbackPort = 80;
    int ReplyTimeoutMs = 15000; // each try
    int PauseMs = 100;          // after each port

    // Up to three PORTTEST requests to host:port on socket; true when one
    // was answered "OK".
    bool TestOnePort(TPlainUDPSocket& socket, const std::string& host, int port);

    // The whole test: reads the host and the ports, tests, writes "Flag"
    // and the ports, and shows the outcome through prompter. True when
    // the server answered.
    bool RunPortTest(TPrompter& prompter);

private:
    std::string SettingsFile_;
};
