#pragma once
// What the client's in-process tests share: a program folder of their own
// (so the sibling programs can be staged) holding the stand-in installer
// from the build, and clients that use it with a manual clock and a
// scripted prompter.
#include "client/shell/uClientCore.h"
#include "platform/Clock.h"
#include "platform/Prompter.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

class TClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ProgramFolder = Home.Path() + "/programs";
        std::filesystem::create_directories(ProgramFolder);
        std::filesystem::copy_file(TestBinDir() + "/Configure", ProgramFolder + "/Configure");
    }

    TClientCoreOptions CoreOptions() {
        TClientCoreOptions options;
        options.ProgramFolder = ProgramFolder;
        options.Clock = &Clock;
        options.Prompter = &Prompter;
        return options;
    }

    std::unique_ptr<TClientCore> MakeCore() { return std::make_unique<TClientCore>(CoreOptions()); }

    // The client's settings file pointing at a reference central server
    // (an SMTP session reaches the provider only once it is authorized).
    void UseCentral(const TCentralProcess& central) {
        Home.WriteFile("CorvessaClient.Ini", CentralSection(central));
    }

    TTestHome Home;
    std::string ProgramFolder;
    TManualClock Clock;
    TScriptedPrompter Prompter;
};
