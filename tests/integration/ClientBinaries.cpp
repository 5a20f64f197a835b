#include "tests/integration/ClientBinaries.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

quint16 FreeTcpPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool Accepts(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    bool ok = s.waitForConnected(1000);
    s.abort();
    return ok;
}

TProgramResult RunProgram(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(90000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

TProgramResult Curl(const QStringList& args) {
    return RunProgram("curl", QStringList{"-s", "-S", "--max-time", "60"} + args);
}

TProgramResult Python(const std::string& script, const QStringList& args) {
    return RunProgram("python3", QStringList{"-c", QString::fromStdString(script)} + args);
}

TClientBinaries::~TClientBinaries() {
    for (auto& c : Clients_) {
        if (c->state() != QProcess::NotRunning) {
            c->kill();
            c->waitForFinished(10000);
        }
    }
}

QProcess* TClientBinaries::Start(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(Home_.ProgramEnvironment());
    process->start(QString::fromStdString(TestBinDir() + "/CorvessaClient"), args);
    EXPECT_TRUE(process->waitForStarted(10000));
    Clients_.push_back(std::move(process));
    return Clients_.back().get();
}

bool TClientBinaries::WaitUntilAccepting(QProcess* client, const std::vector<quint16>& ports) {
    for (int i = 0; i < 600; ++i) {
        if (client->state() == QProcess::NotRunning)
            return false;
        bool all = true;
        for (quint16 port : ports)
            all = all && Accepts(port);
        if (all)
            return true;
        QThread::msleep(50);
    }
    return false;
}
