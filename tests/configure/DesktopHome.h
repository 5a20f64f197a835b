#pragma once
// A home folder of its own ($HOME) for a test, so that nothing reads the
// mail programs' profiles of the user who runs the tests.
#include "tests/support/TestHome.h"

#include <QTemporaryDir>
#include <string>

class TDesktopHome {
public:
    const std::string& Path() const { return Path_; }

private:
    QTemporaryDir Dir_;
    std::string Path_ = Dir_.path().toStdString();
    TScopedEnv Env_{"HOME", Path_};
};
