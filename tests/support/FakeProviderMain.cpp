// fake-provider: the scripted test provider as a program of its own, for
// trying the client by hand. Serves a POP3 and an SMTP server on loopback
// until it is ended, and prints what it received when it ends.
//
//   fake-provider [--pop3 PORT] [--smtp PORT] [--login USER:PASSWORD] [MESSAGE-FILE...]
//
// Port 0 (the default) lets the system choose; the ports are printed as
// "POP3 <port>" and "SMTP <port>". Each message file becomes one message of
// the POP3 mailbox.

#include "tests/support/FakeProvider.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(SignalPipe[1], &c, 1);
}

int Usage() {
    std::fprintf(stderr, "usage: fake-provider [--pop3 PORT] [--smtp PORT] "
                         "[--login USER:PASSWORD] [MESSAGE-FILE...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TFakeProvider pop(TFakeProtocol::Pop3), smtp(TFakeProtocol::Smtp);
    quint16 popPort = 0, smtpPort = 0;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if ((arg == "--pop3" || arg == "--smtp" || arg == "--login") && i + 1 >= args.size())
            return Usage();
        if (arg == "--pop3") {
            popPort = static_cast<quint16>(args[++i].toUInt());
        } else if (arg == "--smtp") {
            smtpPort = static_cast<quint16>(args[++i].toUInt());
        } else if (arg == "--login") {
            const QString login = args[++i];
            const qsizetype colon = login.indexOf(':');
            if (colon < 0)
                return Usage();
            pop.SetLogin(login.left(colon).toStdString(), login.mid(colon + 1).toStdString());
            smtp.SetLogin(login.left(colon).toStdString(), login.mid(colon + 1).toStdString());
        } else if (arg.startsWith("-")) {
            return Usage();
        } else {
            QFile file(arg);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "fake-provider: cannot read %s\n", qPrintable(arg));
                return 1;
            }
            pop.AddMessage(file.readAll().toStdString());
        }
    }
    pop.Start(TFakeProvider::ThisThread, popPort);
    smtp.Start(TFakeProvider::ThisThread, smtpPort);
    std::printf("POP3 %u\nSMTP %u\n", pop.Port(), smtp.Port());
    std::fflush(stdout);

    // SIGINT and SIGTERM end the loop so the record below is printed.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, SignalPipe) != 0)
        return 1;
    QSocketNotifier notifier(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    app.exec();

    for (const std::string& line : pop.Commands())
        std::printf("POP3< %s\n", line.c_str());
    for (const std::string& line : smtp.Commands())
        std::printf("SMTP< %s\n", line.c_str());
    for (const TFakeMail& mail : smtp.Mails())
        std::printf("MAIL from %s, %zu recipients, %zu bytes\n", mail.From.c_str(),
                    mail.Recipients.size(), mail.Data.size());
    return 0;
}
