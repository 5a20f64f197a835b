/*
 * Runs the Configure program from the test binary folder with the given environment and arguments,
 * waits up to two minutes and returns its exit code and both output streams. If it does not end in
 * time, the program is killed, a test failure is recorded and the default result (ExitCode -1)
 * comes back.
 */
#include "tests/configure/ConfigureProgram.h"

#include "tests/support/TestHome.h"

#include <QProcess>
#include <gtest/gtest.h>

TConfigureRun RunConfigure(const QProcessEnvironment& environment, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(QString::fromStdString(TestBinDir() + "/Configure"), args);
    TConfigureRun run;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "Configure " << args.join(' ').toStdString() << " did not end";
        return run;
    }
    // A crash counts as -1, so the exit code of a crashed run is never read.
    run.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.Out = p.readAllStandardOutput().toStdString();
    run.Err = p.readAllStandardError().toStdString();
    return run;
}
