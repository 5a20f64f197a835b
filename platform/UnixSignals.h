#pragma once
#include <functional>

// Runs onQuit on the main thread (through the event loop) when the process
// receives SIGTERM, SIGINT or SIGHUP, so the program ends as if the user
// chose to quit: settings saved, connections closed, state released.
// Call once, after the QCoreApplication exists.
void InstallQuitSignals(std::function<void()> onQuit);
