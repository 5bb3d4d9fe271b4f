#ifndef PLATFORM_WTSAPI32_H
#define PLATFORM_WTSAPI32_H

#include <windows.h>

// The primary token of the user logged on in the session. Only the local system account may ask
// (it needs SeTcbPrivilege): any other caller gets ERROR_PRIVILEGE_NOT_HELD, a session without a
// user ERROR_NO_TOKEN. Delay-loaded by the program, like shell32.
BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token);

#endif
