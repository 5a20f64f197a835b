/*
 * Tests whether the product's server answers through the user's router or firewall, and records
 * the outcome in the settings file. RunPortTest reads the host and the four port settings, tries
 * every normal port in turn with one UDP socket and falls back to a single other port when a
 * normal port fails; TestOnePort makes up to three requests per port. The ports that passed are
 * written back with a pass flag, and the prompter shows the result.
 */
#include "configure/uServerComTest.h"

#include "client/server/uServerSettings.h"
#include "client/server/uUDPSock.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "shared/uProductSite.h"

namespace {

struct TPortKey {
    const char* Key;
    int Default;
};
// The settings keys of the four ports and the values used when a key is missing or the normal
// ports pass.
const TPortKey kPortKeys[] = {
    {"AuthPort", 2600}, {"ForewardPort", 2601}, {"Verify Port", 2602}, {"Trust Port", 2603}};

} // namespace

std::string PortTestExplanation() {
    return "Ensure that your internet connection is active then click the 'TEST PORTS' "
           "button.\r\n\r\n"
           "This test verifies that Corvessa can communicate with its server through any router "
           "or firewall software you are using. If the test does not succeed, consult the "
           "troubleshooting pages at " +
           std::string(kProductSite) + " for help.";
}

std::string PortTestFailedText() {
    return "Communication test failed. Corvessa won't work until the problem is resolved.\r\n"
           "1. Make sure your internet connection is working properly.\r\n"
           "2. Consult your firewall or router manual for information on enabling ports.\r\n"
           "3. Find more help on the Corvessa web site, " +
           std::string(kProductSite) + ".";
}

TPortTest::TPortTest(std::string settingsFile) : SettingsFile_(std::move(settingsFile)) {}

bool TPortTest::TestOnePort(TPlainUDPSocket& socket, const std::string& host, int port) {
    socket.SetRemoteHost(host);
    socket.SetRemotePort(port);
    std::string reply;
    try {
        socket.OpenSocket();
        // Up to three requests are made, stopping at the first "OK"; a failed request counts as no
        // reply.
        for (int k = 1; k <= 3 && reply != "OK"; ++k) {
            if (OnStatus)
                OnStatus(host + " " + std::to_string(port) + " Try " + std::to_string(k));
            try {
                reply = socket.Request("PORTTEST", ReplyTimeoutMs);
            } catch (const ECorvessa&) {
                reply.clear(); // no answer, a closed port, a failed send
            }
        }
    } catch (...) {
        // The socket is closed before any other error leaves the method.
        socket.CloseSocket();
        throw;
    }
    socket.CloseSocket();
    PumpFor(PauseMs);
    return reply == "OK";
}

bool TPortTest::RunPortTest(TPrompter& prompter) {
    TIniFile ini(SettingsFile_);
    const std::string host = ini.ReadString("SERVER", "Host", kCentralServerDefaultHost);
    int ports[4];
    for (int i = 0; i < 4; ++i)
        ports[i] = ini.ReadInteger("SERVER", kPortKeys[i].Key, kPortKeys[i].Default);
    bool passed = false;
    std::string message;
    try {
        // All tests share this socket; its second argument is the first normal port, or 2600 when
        // there is none.
        TPlainUDPSocket socket(0, NormalPorts.empty() ? 2600 : NormalPorts[0]);
        // An empty NormalPorts counts as failed, so only the fallback port is tried.
        bool all = !NormalPorts.empty();
        for (int port : NormalPorts) {
            if (!TestOnePort(socket, host, port)) {
                all = false;
                break;
            }
        }
        if (all) {
            for (int i = 0; i < 4; ++i)
                ports[i] = kPortKeys[i].Default;
            passed = true;
            message = kPortsOkNormal;
        } else if (TestOnePort(socket, host, FallbackPort)) {
            for (int& port : ports)
                port = 80;
            passed = true;
            message = kPortsOk80;
        }
        // On failure the flag is stored false and the ports go back as they were read.
        ini.WriteBool("PTEST", "Flag", passed);
        ini.WriteString("SERVER", "Host", host);
        for (int i = 0; i < 4; ++i)
            ini.WriteInteger("SERVER", kPortKeys[i].Key, ports[i]);
    } catch (const std::exception&) {
        // Any error here, even after a pass, is reported as a failure.
        passed = false;
    }
    if (passed)
        prompter.ShowMessage(message);
    else
        prompter.ShowMessage(PortTestFailedText(), TMsgKind::Error);
    return passed;
}
