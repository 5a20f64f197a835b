/*
 * Decides what an update check does from the header block of the information file. It also judges
 * which update file names are accepted and what each becomes once installed, and reads and writes
 * the updater's settings file. PlanUpdate reads the header lines and RemoveHeaderBlock then leaves
 * the news. IsPlainFileName and PlanInstall judge each listed file, and PutProgramInPlace renames
 * a downloaded program. Settings dates go through FormatSettingsDate and ParseSettingsDate, which
 * share WideYearFormat so that what is written reads back as the same day.
 */
#include "updater/uUpdateInfo.h"

#include "platform/AppFolder.h"
#include "platform/AsciiText.h"
#include "platform/Clock.h"
#include "platform/IniFile.h"
#include "shared/uRZUtil.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const char kSection[] = "Main";
const char kUpdaterProgram[] = "UpdateCorvessa";
const char* const kOwnPrograms[] = {"CorvessaClient", "Configure"};

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           SameTextAscii(text.substr(text.size() - tail.size()), tail);
}

// The locale's short date format with any two-digit year made a four-digit
// one; quoted literal text is left alone.
QString WideYearFormat(const QString& format) {
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size();) {
        QChar c = format[i];
        // A quote toggles literal text. A doubled quote toggles twice, so the text after it stays
        // outside literal mode.
        if (c == '\'') {
            quoted = !quoted;
            out += c;
            ++i;
            continue;
        }
        if (!quoted && c == 'y') {
            qsizetype run = 0;
            while (i + run < format.size() && format[i + run] == 'y')
                ++run;
            // Only a run of exactly two y's is widened, so dd.MM.yy becomes dd.MM.yyyy. Runs of
            // any other length are copied as they are.
            out += run == 2 ? QString("yyyy") : QString(run, 'y');
            i += run;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

TUpdatePlan PlanUpdate(const std::vector<std::string>& lines, const std::string& programName,
                       const std::string& installedVersion) {
    TUpdatePlan plan;
    for (const std::string& line : lines) {
        // The header block ends at the first empty line; no line after it is read.
        if (line.empty())
            break;
        std::string rest = line, program, version;
        NextToken(rest, ';', program);
        NextToken(rest, ';', version);
        if (!SameTextAscii(TrimText(program), programName))
            continue;
        version = TrimText(version);
        // LastVersion follows the last matching line, even when that version equals the installed
        // one and adds no file.
        plan.LastVersion = version;
        if (!SameTextAscii(version, installedVersion))
            plan.Files.push_back(TrimText(rest));
    }
    return plan;
}

void RemoveHeaderBlock(std::vector<std::string>& lines) {
    // A list of zero or one line is left as it is and raises nothing.
    if (lines.size() <= 1)
        return;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return;
        }
    }
    // The lines are cleared before the throw, so a caller that catches it has no text left.
    lines.clear();
    throw EUpdateError("Information.rtf has no empty line after its list of update files.");
}

bool IsPlainFileName(const std::string& name) {
    // A name with ".." anywhere is refused, even inside it as in a..b.
    if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return !EndsWithNoCase(name, ".ini");
}

TInstallStep PlanInstall(const std::string& file) {
    std::string rest = file, base;
    NextToken(rest, '.', base);
    TInstallStep step;
    step.Program = base;
    // The extension must be eee in any letter case. Any other file stays ikPlain, with Program set
    // to its base.
    if (!SameTextAscii(rest, "eee"))
        return step;
    if (SameTextAscii(base, kUpdaterProgram)) {
        step.Kind = TInstallKind::ikUpdaterItself;
        // Program takes the spelling of the constant, not that of the file name.
        step.Program = kUpdaterProgram;
        return step;
    }
    for (const char* own : kOwnPrograms) {
        if (SameTextAscii(base, own)) {
            step.Kind = TInstallKind::ikOwnProgram;
            step.Program = own;
            return step;
        }
    }
    step.Kind = TInstallKind::ikInstaller;
    return step;
}

bool PutProgramInPlace(const std::string& folder, const std::string& program) {
    std::string target = JoinPath(folder, program);
    std::error_code ec;
    // The removal's error is overwritten by the rename, so only the rename's result decides what
    // is returned.
    fs::remove(target, ec);
    fs::rename(target + ".eee", target, ec);
    if (ec)
        return false;
    ::chmod(target.c_str(), 0755);
    return true;
}

std::string FormatSettingsDate(int dayNumber, const QLocale& locale) {
    // 0 or below means never checked and is written as an empty value.
    if (dayNumber <= 0)
        return {};
    QString format = WideYearFormat(locale.dateFormat(QLocale::ShortFormat));
    return locale.toString(DayDate(dayNumber), format).toStdString();
}

int ParseSettingsDate(const std::string& text, const QLocale& locale, int today) {
    QString value = QString::fromStdString(TrimText(text));
    if (value.isEmpty())
        return 0;
    QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    QDate date = locale.toDate(value, WideYearFormat(shortFormat));
    // A valid date whose year is below 100 is also taken as written with two digits.
    if (!date.isValid() || date.year() < 100) {
        // Written with the year in two digits: the century that puts the
        // day nearest to today.
        QDate twoDigit = locale.toDate(value, shortFormat);
        if (twoDigit.isValid()) {
            int thisYear = DayDate(today).year();
            // thisYear - thisYear % 100 is the start of the current century. With thisYear 2031
            // and a two-digit year of 97, 2097 lies more than 50 years ahead and becomes 1997,
            // while 40 gives 2040.
            int year = thisYear - thisYear % 100 + twoDigit.year() % 100;
            if (year > thisYear + 50)
                year -= 100;
            else if (year <= thisYear - 50)
                year += 100;
            date = QDate(year, twoDigit.month(), twoDigit.day());
        } else {
            // Neither short format matched, so the ISO form yyyy-MM-dd is the last try.
            date = QDate::fromString(value, Qt::ISODate);
        }
    }
    return date.isValid() ? DayNumber(date) : 0;
}

void TUpdaterSettings::Load(const std::string& fileName, const QLocale& locale, int today,
                            const std::string& programName) {
    TIniFile ini(fileName);
    // A missing or unreadable date gives 0, meaning never checked.
    LastChecked = ParseSettingsDate(ini.ReadString(kSection, "Last Checked", ""), locale, today);
    LastVersion = ini.ReadString(kSection, "Last Version", "");
    // Falls back to the running program's name when the file has no value.
    LastProgram = ini.ReadString(kSection, "Last Program", programName);
    VisibleUpdate = ini.ReadInteger(kSection, "Visible Update", 0);
    AutoUpdateDays = ini.ReadInteger(kSection, "Auto Update Days", 7);
    UpdateSite = TrimText(ini.ReadString(kSection, "Update Site", ""));
    UpdateKey = TrimText(ini.ReadString(kSection, "Update Key", ""));
}

void TUpdaterSettings::Save(const std::string& fileName, const QLocale& locale) const {
    TIniFile ini(fileName);
    std::string date = FormatSettingsDate(LastChecked, locale);
    // The same date is written under two keys, but Load reads only Last Checked.
    ini.WriteString(kSection, "Last Date", date);
    ini.WriteString(kSection, "Last Checked", date);
    ini.WriteString(kSection, "Last Version", LastVersion);
    ini.WriteString(kSection, "Last Program", LastProgram);
    ini.WriteInteger(kSection, "Visible Update", VisibleUpdate);
    ini.WriteInteger(kSection, "Auto Update Days", AutoUpdateDays);
}
