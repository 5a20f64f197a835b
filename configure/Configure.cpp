// A stand-in for the installer until the real one is built. It does not
// scan for mail programs, install accounts or test the server: it only
// keeps the start-up handshake with the client working. With "SETUP" or
// "PORTS" (and with no argument, the interactive install) it signals what
// the client waits for and ends.
#include "platform/Events.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "PORTS")
        std::fprintf(stderr,
                     "Configure (stand-in): the installer is not built yet, so no account can be "
                     "installed and no port test is run.\nWrite PVAccounts.ini by hand to serve "
                     "an account (see README).\n");
    if (mode.empty()) {
        std::fprintf(stderr, "Configure (stand-in): the installer is not built yet.\n");
        TNamedEvent("ConfigureWait").Set();
    }
    TNamedEvent("ConfigReady").Set();
    return 0;
}
