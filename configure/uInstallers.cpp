#include "configure/uInstallers.h"

namespace {

TInstallers Entry(std::string vendor, std::string regKey, std::string programName,
                  std::string windowClass, std::vector<std::string> processNames,
                  TCloseMode closeMode) {
    TInstallers e;
    e.Vendor = std::move(vendor);
    e.RegKey = std::move(regKey);
    e.ProgramName = std::move(programName);
    e.WindowClass = std::move(windowClass);
    e.ProcessNames = std::move(processNames);
    e.CloseMode = closeMode;
    return e;
}

} // namespace

std::vector<TInstallers> BuildInstallers(TInstallerContext& context) {
    const char* const wmsProfiles =
        "Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\";
    std::vector<TInstallers> t = {
        Entry("Microsoft", "Internet Account Manager", "Outlook Express",
              "OutlookExpressHiddenWindow", {"msimn.exe"}, cmAskToQuit),
        // Every Outlook runs as outlook.exe under Wine, so its processes
        // are told apart from no other Outlook: the first entry takes them,
        // and it is one the user has to close by hand.
        Entry("Microsoft", "Office", "Outlook 9x", "rctrl_renwd32", {"outlook.exe"}, cmCannotClose),
        Entry("Microsoft", "Office\\Outlook\\OMI Account Manager", "Outlook 200x", "rctrl_renwnd32",
              {"outlook.exe"}, cmCannotClose),
        Entry("Microsoft", std::string(wmsProfiles) + "Outlook", "XP Outlook", "mspim_wnd32",
              {"outlook.exe"}, cmAskToQuit),
        Entry("Microsoft", std::string(wmsProfiles) + "Microsoft Outlook Internet Settings",
              "XPb Outlook", "mspim_wnd32", {"outlook.exe"}, cmAskToQuit),
        Entry("Qualcomm", "Eudora", "Eudora", "EudoraMainWindow", {"eudora.exe"}, cmAskToQuit),
        Entry("Pegasus Mail", "BaseDir", "Pegasus", "FRAME", {"winpm-32.exe", "winpm.exe"},
              cmAskToQuit),
        Entry("Netscape", "Netscape Navigator", "Messenger", "aHiddenFrameClass", {"netscape.exe"},
              cmAskToQuit),
        Entry("Mozilla", "", "Netscape 6/7", "Netscape6MessageWindow",
              {"netscp.exe", "netscp6.exe", "mozilla.exe"}, cmAskToQuit),
        Entry("Mozilla", "Mozilla ThunderBird", "Thunderbird", "ThunderbirdMessageWindow",
              {"thunderbird.exe"}, cmAskToQuit),
        // The same program built for Linux; its profiles are in the home
        // folder, not in any registry.
        Entry("Mozilla", "", "Thunderbird", "", {"thunderbird", "thunderbird-bin"}, cmAskToQuit),
    };
    t[iiNativeThunderbird].Native = true;
    AttachAdapters(t, context);
    return t;
}
