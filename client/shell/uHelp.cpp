#include "client/shell/uHelp.h"

#include "client/shell/uResources.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"

#include <QDesktopServices>
#include <QFile>

const char* const HelpFileName = "CorvessaHelp.html";

namespace {

std::string HelpFilePath() {
    return JoinPath(AppFolder(), HelpFileName);
}

// The page travels inside the program, so an update brings its help along
// and a program folder chosen at run time (CORVESSA_HOME, ~/.local/share)
// has it too. It is rewritten only when it differs.
bool EnsureHelpFile() {
    InitTrayResources();
    QFile resource(":/help/CorvessaHelp.html");
    if (!resource.open(QIODevice::ReadOnly))
        return false;
    std::string page = resource.readAll().toStdString();
    std::string onDisk;
    if (ReadWholeFile(HelpFilePath(), onDisk) && onDisk == page)
        return true;
    std::string error;
    if (WriteFileAtomically(HelpFilePath(), page, &error))
        return true;
    WriteErrorLog("Cannot write the help file " + HelpFilePath() + ": " + error);
    return false;
}

} // namespace

QUrl HelpContextUrl(int context) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(HelpFilePath()));
    url.setFragment(QString("ctx%1").arg(context));
    return url;
}

bool ShowHelpContext(int context) {
    if (!EnsureHelpFile())
        return false;
    return QDesktopServices::openUrl(HelpContextUrl(context));
}
