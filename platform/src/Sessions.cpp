// Processes, sessions and access tokens: who this run is and in which session, who sits at the
// console and who is logged on where, the tokens and environment blocks made for them, and the
// record of each process started as another user. A run's identity and the machine's sessions are
// test controls shared by every process; handles, blocks and enabled rights are per process.
#include "State.h"

#include <platform_controls.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace platform {
namespace {

const char kDefaultUser[] = "alice";
const DWORD kDefaultSession = 1;
const char kSystem[] = "SYSTEM";

// Rights by the constant LUID Windows gives them.
const DWORD kAssignPrimaryToken = 3;
const DWORD kIncreaseQuota = 5;
const DWORD kTcb = 7;

struct Account {
    DWORD session;
    std::string user;
};

Account RunAccount()
{
    std::string content;
    Account account{kDefaultSession, kDefaultUser};
    if (detail::ReadStateFile("account", &content)) {
        std::istringstream fields(content);
        fields >> account.session >> account.user;
    }
    return account;
}

// Session -> user logged on there.
std::map<DWORD, std::string> Logons()
{
    std::map<DWORD, std::string> logons;
    std::string content;
    if (!detail::ReadStateFile("logons", &content)) {
        logons[kDefaultSession] = kDefaultUser;
        return logons;
    }
    std::istringstream lines(content);
    DWORD session;
    std::string user;
    while (lines >> session >> user)
        logons[session] = user;
    return logons;
}

void StoreLogons(const std::map<DWORD, std::string>& logons)
{
    std::string content;
    for (const auto& entry : logons)
        content += std::to_string(entry.first) + " " + entry.second + "\n";
    detail::WriteStateFile("logons", content);
}

bool IsSystem(const std::string& user)
{
    return user == kSystem;
}

// What the account holds, and whether a process of it starts with the right enabled.
bool Holds(const std::string& user, DWORD right)
{
    return IsSystem(user) &&
           (right == kAssignPrimaryToken || right == kIncreaseQuota || right == kTcb);
}

// A right the process has not adjusted is enabled only where the account starts with it so.
bool HasEnabled(DWORD right)
{
    if (!Holds(RunAccount().user, right))
        return false;
    const std::map<DWORD, bool>& adjusted = detail::Process().adjustedRights;
    auto found = adjusted.find(right);
    return found != adjusted.end() ? found->second : right == kTcb;
}

HANDLE NewHandle(const detail::KernelObject& object)
{
    detail::ProcessState& process = detail::Process();
    uintptr_t value = process.nextKernelHandle;
    process.nextKernelHandle += 4;
    process.kernelHandles[value] = object;
    return reinterpret_cast<HANDLE>(value);
}

detail::KernelObject* FindHandle(HANDLE handle)
{
    auto& handles = detail::Process().kernelHandles;
    auto found = handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == handles.end()) {
        ++detail::Process().invalidHandleUses;
        return nullptr;
    }
    return &found->second;
}

detail::KernelObject* FindToken(HANDLE handle)
{
    detail::KernelObject* object = FindHandle(handle);
    if (object == nullptr || object->kind != detail::KernelObject::kToken) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

// A SID as Windows lays it out: S-1-5-18 for the system account, S-1-5-21-1-2-3-<rid> for users.
std::string SidOf(const std::string& user)
{
    std::vector<DWORD> parts;
    if (IsSystem(user)) {
        parts = {18};
    } else {
        DWORD rid = 1000;
        for (unsigned char c : user)
            rid = (rid * 31 + c) % 100000;
        parts = {21, 1, 2, 3, 1000 + rid};
    }
    std::string sid;
    sid += static_cast<char>(1);
    sid += static_cast<char>(parts.size());
    sid += std::string("\0\0\0\0\0\5", 6);
    for (DWORD part : parts)
        sid += std::string(reinterpret_cast<const char*>(&part), 4);
    return sid;
}

std::string ToUtf8(LPCWSTR text)
{
    return text == nullptr ? std::string("(null)") : detail::ToUtf8(text);
}

// Fields of a record line may hold anything but tabs and line ends.
std::string Field(std::string text)
{
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

// The block's variables, joined by ';', read as UTF-16 or as ANSI text as the flags say.
std::string ReadEnvironment(LPVOID block, bool unicode)
{
    if (block == nullptr)
        return "(inherited)";
    std::string joined;
    if (unicode) {
        for (const wchar_t* p = static_cast<const wchar_t*>(block); *p != 0; p += wcslen(p) + 1)
            joined += (joined.empty() ? "" : ";") + detail::ToUtf8(p);
    } else {
        for (const char* p = static_cast<const char*>(block); *p != 0; p += strlen(p) + 1)
            joined += (joined.empty() ? "" : ";") + std::string(p);
    }
    return joined;
}

}  // namespace

void SetRunAccount(DWORD session, const std::string& user)
{
    detail::WriteStateFile("account", std::to_string(session) + " " + user);
}

void PutRunsInJob(bool breakawayAllowed)
{
    detail::WriteStateFile("job", breakawayAllowed ? "breakaway" : "closed");
}

void SetConsoleSession(DWORD session)
{
    detail::WriteStateFile("console", std::to_string(session));
}

void LogOn(DWORD session, const std::string& user)
{
    std::map<DWORD, std::string> logons = Logons();
    logons[session] = user;
    StoreLogons(logons);
}

void LogOff(DWORD session)
{
    std::map<DWORD, std::string> logons = Logons();
    logons.erase(session);
    StoreLogons(logons);
}

int OpenKernelHandleCount()
{
    return static_cast<int>(detail::Process().kernelHandles.size());
}

int LiveEnvironmentBlockCount()
{
    return static_cast<int>(detail::Process().environmentBlocks.size());
}

std::vector<ProcessStart> ProcessStarts()
{
    std::vector<ProcessStart> starts;
    for (const std::string& line : detail::ReadStateLines("starts.log")) {
        std::istringstream fields(line);
        ProcessStart start;
        std::string session, inherit, flags;
        std::getline(fields, start.application, '\t');
        std::getline(fields, start.commandLine, '\t');
        std::getline(fields, start.desktop, '\t');
        std::getline(fields, start.user, '\t');
        std::getline(fields, session, '\t');
        std::getline(fields, start.environment, '\t');
        std::getline(fields, inherit, '\t');
        std::getline(fields, flags, '\t');
        start.session = static_cast<DWORD>(std::stoul(session));
        start.inheritHandles = inherit == "1";
        start.creationFlags = static_cast<DWORD>(std::stoul(flags));
        starts.push_back(start);
    }
    return starts;
}

}  // namespace platform

using platform::detail::EnterCall;
using platform::detail::KernelObject;

HANDLE GetCurrentProcess(void)
{
    return INVALID_HANDLE_VALUE;
}

DWORD GetCurrentProcessId(void)
{
    return static_cast<DWORD>(getpid());
}

BOOL CloseHandle(HANDLE object)
{
    long injected;
    bool failing = EnterCall("CloseHandle", &injected);
    if (object == INVALID_HANDLE_VALUE)
        return TRUE;  // the pseudo handle of this process
    // Like RegCloseKey here: an injected failure is reported, a valid handle still goes, so the
    // handle count keeps telling forgotten closes apart.
    bool known =
        platform::detail::Process().kernelHandles.erase(reinterpret_cast<uintptr_t>(object));
    if (!known)
        ++platform::detail::Process().invalidHandleUses;
    if (failing || !known) {
        SetLastError(failing ? static_cast<DWORD>(injected) : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId)
{
    long injected;
    if (EnterCall("ProcessIdToSessionId", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    if (processId != GetCurrentProcessId() || sessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sessionId = platform::RunAccount().session;
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId(void)
{
    long injected;
    if (EnterCall("WTSGetActiveConsoleSessionId", &injected))
        return static_cast<DWORD>(injected);  // only ever 0xFFFFFFFF: none attached just now
    std::string console;
    if (!platform::detail::ReadStateFile("console", &console))
        return platform::kDefaultSession;
    return static_cast<DWORD>(std::stoul(console));
}

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token)
{
    long injected;
    if (EnterCall("OpenProcessToken", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    if (process != INVALID_HANDLE_VALUE || token == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    platform::Account account = platform::RunAccount();
    *token = platform::NewHandle(
        KernelObject{KernelObject::kToken, account.user, account.session, true, desiredAccess});
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD infoLength, DWORD* returnLength)
{
    long injected;
    if (EnterCall("GetTokenInformation", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    KernelObject* object = platform::FindToken(token);
    if (object == nullptr)
        return FALSE;
    if ((object->access & TOKEN_QUERY) == 0 && object->processToken) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (infoClass != TokenUser) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string sid = platform::SidOf(object->user);
    *returnLength = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
    if (infoLength < *returnLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    TOKEN_USER* user = static_cast<TOKEN_USER*>(info);
    BYTE* place = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
    memcpy(place, sid.data(), sid.size());
    user->User.Sid = place;
    user->User.Attributes = 0;
    return TRUE;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    long injected;
    EnterCall("IsWellKnownSid", &injected);  // compares memory; it has no failure
    if (sid == nullptr || type != WinLocalSystemSid)
        return FALSE;
    std::string system = platform::SidOf(platform::kSystem);
    return memcmp(sid, system.data(), system.size()) == 0 ? TRUE : FALSE;
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid)
{
    long injected;
    if (EnterCall("LookupPrivilegeValueA", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    static const std::map<std::string, DWORD> kRights = {
        {SE_ASSIGNPRIMARYTOKEN_NAME, platform::kAssignPrimaryToken},
        {SE_INCREASE_QUOTA_NAME, platform::kIncreaseQuota},
        {SE_TCB_NAME, platform::kTcb}};
    auto found = name == nullptr ? kRights.end() : kRights.find(name);
    if (systemName != nullptr || found == kRights.end()) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    luid->LowPart = found->second;
    luid->HighPart = 0;
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD,
                           PTOKEN_PRIVILEGES previousState, DWORD*)
{
    long injected;
    if (EnterCall("AdjustTokenPrivileges", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    KernelObject* object = platform::FindToken(token);
    if (object == nullptr)
        return FALSE;
    if ((object->access & TOKEN_ADJUST_PRIVILEGES) == 0 || disableAll || newState == nullptr ||
        previousState != nullptr) {
        SetLastError((object->access & TOKEN_ADJUST_PRIVILEGES) == 0 ? ERROR_ACCESS_DENIED
                                                                     : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only this process's own token is modelled; another's rights change nothing here.
    bool all = true;
    platform::detail::ProcessState& process = platform::detail::Process();
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& right = newState->Privileges[i];
        if (right.Luid.HighPart != 0 || !platform::Holds(object->user, right.Luid.LowPart)) {
            all = false;
            continue;
        }
        if (object->processToken)
            process.adjustedRights[right.Luid.LowPart] =
                (right.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token)
{
    platform::detail::LoadDelayedDll("wtsapi32.dll");
    long injected;
    if (EnterCall("WTSQueryUserToken", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!platform::HasEnabled(platform::kTcb)) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    std::map<DWORD, std::string> logons = platform::Logons();
    auto found = logons.find(sessionId);
    if (found == logons.end()) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *token =
        platform::NewHandle(KernelObject{KernelObject::kToken, found->second, sessionId, false,
                                         TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY});
    return TRUE;
}

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit)
{
    platform::detail::LoadDelayedDll("userenv.dll");
    long injected;
    if (EnterCall("CreateEnvironmentBlock", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    // No token is the system's default environment; the stand-in has no use for it.
    KernelObject* object = platform::FindToken(token);
    if (object == nullptr || environment == nullptr)
        return FALSE;
    std::wstring user = platform::detail::FromUtf8(object->user);
    std::wstring profile = platform::IsSystem(object->user)
                               ? L"C:\\Windows\\system32\\config\\systemprofile"
                               : L"C:\\Users\\" + user;
    std::wstring block = L"USERNAME=" + user + L'\0' + L"USERPROFILE=" + profile + L'\0' +
                         L"TEMP=" + profile + L"\\AppData\\Local\\Temp" + L'\0';
    if (inherit)
        block += L"RUNNER=" + platform::detail::FromUtf8(platform::RunAccount().user) + L'\0';
    block += L'\0';
    wchar_t* copy = static_cast<wchar_t*>(std::malloc(block.size() * sizeof(wchar_t)));
    wmemcpy(copy, block.data(), block.size());
    platform::detail::Process().environmentBlocks.insert(copy);
    *environment = copy;
    return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID environment)
{
    platform::detail::LoadDelayedDll("userenv.dll");
    long injected;
    bool failing = EnterCall("DestroyEnvironmentBlock", &injected);
    if (platform::detail::Process().environmentBlocks.erase(environment) == 0) {
        ++platform::detail::Process().invalidHandleUses;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::free(environment);
    if (failing) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCWSTR,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation)
{
    long injected;
    if (EnterCall("CreateProcessAsUserW", &injected)) {
        SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
    KernelObject* object = platform::FindToken(token);
    if (object == nullptr || startupInfo == nullptr || processInformation == nullptr ||
        startupInfo->cb != sizeof(STARTUPINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Another user's token is assigned to the new process: both rights must be enabled.
    if (object->user != platform::RunAccount().user &&
        (!platform::HasEnabled(platform::kAssignPrimaryToken) ||
         !platform::HasEnabled(platform::kIncreaseQuota))) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    std::string job;
    if (platform::detail::ReadStateFile("job", &job)) {
        bool breakaway = (creationFlags & CREATE_BREAKAWAY_FROM_JOB) != 0;
        if ((breakaway && job != "breakaway") ||
            (!breakaway && object->session != platform::RunAccount().session)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    std::string record = platform::Field(platform::ToUtf8(applicationName)) + "\t" +
                         platform::Field(platform::ToUtf8(commandLine)) + "\t" +
                         platform::Field(platform::ToUtf8(startupInfo->lpDesktop)) + "\t" +
                         object->user + "\t" + std::to_string(object->session) + "\t" +
                         platform::Field(platform::ReadEnvironment(
                             environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0)) +
                         "\t" + (inheritHandles ? "1" : "0") + "\t" + std::to_string(creationFlags);
    platform::detail::AppendStateLine("starts.log", record);
    processInformation->hProcess = platform::NewHandle(
        KernelObject{KernelObject::kProcess, object->user, object->session, false, 0});
    processInformation->hThread = platform::NewHandle(
        KernelObject{KernelObject::kThread, object->user, object->session, false, 0});
    processInformation->dwProcessId = 4242;
    processInformation->dwThreadId = 4243;
    return TRUE;
}
