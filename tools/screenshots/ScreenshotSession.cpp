/*
 * Sets up a screenshot run. The constructor resolves the output folder against the working
 * directory and creates it. It then points the program-folder, runtime, configuration and
 * WINEPREFIX variables into a temporary folder that lives as long as the session. Save and
 * SaveScreen first pump events for kSettleMs, then hand the grabbed picture to SavePixmap, which
 * writes <name>.png and reports the path on standard output or standard error.
 */
#include "tools/screenshots/ScreenshotSession.h"

#include "platform/Pump.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdio>
#include <fstream>

namespace {
// Long enough for a window to lay itself out and paint.
constexpr int kSettleMs = 300;
} // namespace

TScreenshotSession::TScreenshotSession(int argc, char** argv)
    : Out_(QDir::current().absoluteFilePath(argc > 1 ? argv[1] : "screenshots")) {
    // mkpath(".") makes the folder and any missing parents; a failure is only recorded, and the
    // variables below are set all the same.
    Ready_ = Out_.mkpath(".");
    if (!Ready_)
        std::fprintf(stderr, "cannot create %s\n", Out_.path().toLocal8Bit().constData());
    Home_ = Temp_.filePath("home");
    QDir().mkpath(Home_);
    qputenv("CORVESSA_HOME", Home_.toLocal8Bit());
    // Only the home folder is created here; the run, config and wine paths are named without being
    // made.
    qputenv("CORVESSA_RUNTIME_DIR", Temp_.filePath("run").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", Temp_.filePath("config").toLocal8Bit());
    qputenv("WINEPREFIX", Temp_.filePath("wine").toLocal8Bit());
}

void TScreenshotSession::WriteFile(const QString& name, const std::string& text) const {
    std::ofstream((Home_ + "/" + name).toStdString(), std::ios::binary) << text;
}

bool TScreenshotSession::SavePixmap(const QPixmap& pixmap, const char* name) const {
    const QString path = Out_.filePath(QString::fromLatin1(name) + ".png");
    const bool ok = pixmap.save(path, "PNG");
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "cannot write",
                 path.toLocal8Bit().constData());
    return ok;
}

bool TScreenshotSession::Save(QWidget& widget, const char* name) const {
    PumpFor(kSettleMs);
    return SavePixmap(widget.grab(), name);
}

bool TScreenshotSession::SaveScreen(const char* name) const {
    PumpFor(kSettleMs);
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen && SavePixmap(screen->grabWindow(0), name);
}
