#include "client/shell/uHelp.h"

#include "client/shell/uResources.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"

#include <QDesktopServices>
#include <QFile>
#include <filesystem>

const char* const HelpFileName = "CorvessaHelp.html";

namespace {

// Installed programs bring the page in their shared files
// (/usr/share/corvessa), from the same build as the programs.
std::string InstalledHelpFile() {
    const std::string shared = InstalledDataFolder();
    if (shared.empty())
        return {};
    const std::string file = JoinPath(shared, HelpFileName);
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec) ? file : std::string();
}

std::string HelpFilePath() {
    const std::string installed = InstalledHelpFile();
    return installed.empty() ? JoinPath(AppFolder(), HelpFileName) : installed;
}

// The page travels inside the program, so an update brings its help along
// and a program folder chosen at run time (CORVESSA_HOME, ~/.local/share)
// has it too. It is rewritten only when it differs.
bool EnsureHelpFile() {
    if (!InstalledHelpFile().empty())
        return true;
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
