#include "offers/ShowOffers.h"

#include <windows.h>
#include <shellapi.h>

#include "checkstate/CheckState.h"
#include "checkstate/RegistryKey.h"
#include "offers/UserSession.h"

const char kOffersAddress[] = "http://www.vorla.eu/KDLXsuper19/";

void ShowOffers()
{
    RegistryKey key;
    if (key.OpenKey(HKEY_LOCAL_MACHINE, kCheckStateKeyPath, KEY_READ)) {
        DWORD installed = key.ReadDword(kInstalledValue, 0);
        key.Close();
        if (installed == 1)
            return;
    }

    DWORD session = 0;
    if (IsUsersOwnRun(&session)) {
        ShellExecuteA(NULL, "open", kOffersAddress, NULL, NULL, SW_SHOWNORMAL);
        StampLastCheckDate(1);
        return;
    }
    // Session 0 (the scheduled task, an installer) has no user's desktop, and a run as SYSTEM
    // must never start the browser: the page is the user's to open, in the user's run. A run as
    // SYSTEM in a user's session hands it to that session's user, any other to the console's.
    // The week counts only once that run has started; with nobody there it stays due.
    if (StartOffersInSession(session != 0 ? session : WTSGetActiveConsoleSessionId()))
        StampLastCheckDate(1);
}
