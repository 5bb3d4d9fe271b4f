#include "offers/UserSession.h"

#include <userenv.h>
#include <wtsapi32.h>

#include "offers/Owners.h"

namespace {

const WCHAR kUsersDesktop[] = L"winsta0\\default";
const WCHAR kOffersTail[] = L" /INV";

// 1 when the token's user is the local system account, and also when that can't be read.
int IsLocalSystem(HANDLE token)
{
    // TOKEN_USER and the largest SID there is, aligned for the SID's pointer inside it.
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, &info, sizeof info, &size))
        return 1;
    return IsWellKnownSid(info.user.User.Sid, WinLocalSystemSid) ? 1 : 0;
}

// The system account holds both rights a start as another user asks for, but a task's process
// gets them disabled. Whether enabling took is CreateProcessAsUserW's to say.
void EnableStartRights()
{
    HANDLE handle = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &handle))
        return;
    KernelHandle token(handle);
    struct {
        DWORD PrivilegeCount;
        LUID_AND_ATTRIBUTES Privileges[2];
    } rights;
    rights.PrivilegeCount = 2;
    rights.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    rights.Privileges[1].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueA(NULL, SE_ASSIGNPRIMARYTOKEN_NAME, &rights.Privileges[0].Luid) ||
        !LookupPrivilegeValueA(NULL, SE_INCREASE_QUOTA_NAME, &rights.Privileges[1].Luid))
        return;
    AdjustTokenPrivileges(token.Get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&rights), 0, NULL,
                          NULL);
}

// "\"<this program>\" /INV". The path is the one Windows knows, in UTF-16 and whole: through
// the ANSI code page, or cut short, it could name another file.
int FormOffersCommandLine(WCHAR (&path)[MAX_PATH], WCHAR (&commandLine)[MAX_PATH + 8])
{
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;
    WCHAR* out = commandLine;
    *out++ = L'"';
    for (DWORD i = 0; i < length; ++i)
        *out++ = path[i];
    *out++ = L'"';
    for (const WCHAR* tail = kOffersTail; *tail != 0; ++tail)
        *out++ = *tail;
    *out = 0;
    return 1;
}

}  // namespace

int IsUsersOwnRun(DWORD* session)
{
    if (!ProcessIdToSessionId(GetCurrentProcessId(), session))
        *session = 0;
    if (*session == 0)
        return 0;
    HANDLE handle = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle))
        return 0;
    KernelHandle token(handle);
    return IsLocalSystem(token.Get()) ? 0 : 1;
}

int StartOffersInSession(DWORD session)
{
    if (session == 0 || session == kNoSession)
        return 0;
    // Fails when nobody is logged on there, and for any caller but the system account.
    HANDLE handle = NULL;
    if (!WTSQueryUserToken(session, &handle))
        return 0;
    KernelHandle token(handle);
    if (IsLocalSystem(token.Get()))
        return 0;

    WCHAR path[MAX_PATH];
    WCHAR commandLine[MAX_PATH + 8];
    if (!FormOffersCommandLine(path, commandLine))
        return 0;
    // The user's own variables, none of the system account's (its profile, its TEMP).
    void* block = NULL;
    if (!CreateEnvironmentBlock(&block, token.Get(), FALSE))
        return 0;
    EnvironmentBlock environment(block);
    EnableStartRights();

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.lpDesktop = const_cast<LPWSTR>(kUsersDesktop);
    // The scheduler runs a task inside a job object, and all of a job's processes must share its
    // session: the user's run breaks away from it where the job allows that; where it doesn't,
    // the start is tried once more inside the job.
    const DWORD kTries[] = {CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB,
                            CREATE_UNICODE_ENVIRONMENT};
    for (size_t i = 0; i < sizeof kTries / sizeof kTries[0]; ++i) {
        PROCESS_INFORMATION started;
        if (CreateProcessAsUserW(token.Get(), path, commandLine, NULL, NULL, FALSE, kTries[i],
                                 environment.Get(), NULL, &startup, &started)) {
            // The user's run goes on alone; nothing here waits for it or keeps hold of it.
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
            return 1;
        }
    }
    return 0;
}
