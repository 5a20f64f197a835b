#pragma once
// One real Wine prefix for all tests of a test program: wineboot is slow,
// so the prefix is made once, the first time a test asks for it, and the
// tests use keys of their own in it.
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>
#include <string>

class TWinePrefix {
public:
    // The program's prefix, made on first use; nullptr when Wine is not
    // installed or wineboot failed.
    static TWinePrefix* Shared();

    const std::string& Path() const { return Path_; }
    // Wine for this prefix, quiet and without a display.
    QProcessEnvironment Environment() const;
    // Runs a program in that environment; its exit code, -1 when it did
    // not end in time.
    int Run(const QString& program, const QStringList& args, std::string* out = nullptr) const;
    int Reg(const QStringList& args, std::string* out = nullptr) const;
    // "wine reg query KEY /s", one line per value, without the CRs.
    std::string Query(const QString& key) const;
    // Keeps the server up between Wine calls, which makes them quick.
    void KeepServer() const;
    // Ends the server and waits until it has written the registry files.
    void StopServer() const;

private:
    explicit TWinePrefix(std::string path) : Path_(std::move(path)) {}
    std::string Path_;
};

// A test in the program's prefix: skipped without Wine; the server is
// ended after it, so the next test may change the registry files.
class TWineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Wine = TWinePrefix::Shared();
        if (!Wine)
            GTEST_SKIP() << "Wine is not installed (scripts/test.sh installs it)";
    }
    void TearDown() override {
        if (Wine)
            Wine->StopServer();
    }

    TWinePrefix* Wine = nullptr;
};
