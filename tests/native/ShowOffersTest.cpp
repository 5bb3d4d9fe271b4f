#include "offers/ShowOffers.h"

#include <shellapi.h>

#include "Machine.h"

namespace {

class ShowOffersTest : public Machine {
protected:
    static void ExpectPageOpenedOnce()
    {
        std::vector<platform::ShellCall> calls = platform::ShellCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].verb, "open");
        EXPECT_EQ(calls[0].file, kOffersAddress);
        EXPECT_EQ(calls[0].parameters, "(null)");
        EXPECT_EQ(calls[0].directory, "(null)");
        EXPECT_EQ(calls[0].owner, "(nil)");
        EXPECT_EQ(calls[0].showMode, SW_SHOWNORMAL);
    }
};

TEST_F(ShowOffersTest, AddressIsTheMakersOffersPageOverHttp)
{
    std::string address = kOffersAddress;
    EXPECT_EQ(address.compare(0, 7, "http://"), 0);
    size_t path = address.find('/', 7);
    ASSERT_NE(path, std::string::npos);
    EXPECT_NE(address.substr(7, path - 7).find("vorla"), std::string::npos);
    EXPECT_EQ(address.substr(path), "/KDLXsuper19/");
}

TEST_F(ShowOffersTest, MissingKeyOpensThePageAndCreatesTheStamp)
{
    ShowOffers();
    ExpectPageOpenedOnce();
    EXPECT_EQ(Stamp(), static_cast<DWORD>(kNow));
}

TEST_F(ShowOffersTest, InstalledAgentSuppressesPageAndStamp)
{
    platform::SetDwordValue(kKeyPath, "Installed", 1);
    platform::SetDwordValue(kKeyPath, "LastCheckDate", 5);
    ShowOffers();
    EXPECT_TRUE(platform::ShellCalls().empty());
    EXPECT_EQ(Stamp(), 5u);
}

class ShowOffersInstalledValueTest : public ShowOffersTest,
                                     public ::testing::WithParamInterface<DWORD> {};

TEST_P(ShowOffersInstalledValueTest, AnythingButOneShowsThePage)
{
    platform::SetDwordValue(kKeyPath, "Installed", GetParam());
    platform::SetDwordValue(kKeyPath, "LastCheckDate", 5);
    ShowOffers();
    ExpectPageOpenedOnce();
    EXPECT_EQ(Stamp(), static_cast<DWORD>(kNow));
}

INSTANTIATE_TEST_SUITE_P(Values, ShowOffersInstalledValueTest,
                         ::testing::Values(0u, 2u, 0x100u, 0xFFFFFFFFu));

TEST_F(ShowOffersTest, AbsentInstalledValueShowsThePage)
{
    platform::SetDwordValue(kKeyPath, "LastCheckDate", 5);
    ShowOffers();
    ExpectPageOpenedOnce();
    EXPECT_EQ(Stamp(), static_cast<DWORD>(kNow));
}

TEST_F(ShowOffersTest, StampThatCannotBeWrittenStillOpensThePage)
{
    platform::SetDwordValue(kKeyPath, "LastCheckDate", 5);
    platform::DenyAccess(kKeyPath, KEY_SET_VALUE);
    ShowOffers();
    ExpectPageOpenedOnce();
    EXPECT_EQ(Stamp(), 5u);
}

TEST_F(ShowOffersTest, PageThatFailsToOpenIsStampedAllTheSame)
{
    platform::FailCall("ShellExecuteA", SE_ERR_NOASSOC);
    ShowOffers();
    EXPECT_EQ(Stamp(), static_cast<DWORD>(kNow));
}

}  // namespace

namespace {

// Who runs "/INV" and where, who sits at the console and who is logged on where; and what must
// come of it: the page opened by this run, or the start of the user's run (its user and session),
// or nothing; the stamp follows either, never nothing.
struct Seating {
    const char* name;
    DWORD session;
    const char* user;
    DWORD console;
    std::vector<std::pair<DWORD, std::string>> logons;
    bool pageHere;
    const char* startedAs;  // nullptr: nothing started
    DWORD startedIn;
    int job = 0;  // 0: none; 1: the task's job, which lets children break away; 2: which doesn't
};

void PrintTo(const Seating& seating, std::ostream* out)
{
    *out << seating.name;
}

class ShowOffersSeatingTest : public ShowOffersTest,
                              public ::testing::WithParamInterface<Seating> {};

TEST_P(ShowOffersSeatingTest, PageOpensOnlyAsTheUserAtTheScreen)
{
    const Seating& seating = GetParam();
    // A folder the ANSI code page lacks a letter of: the start must name this file, not the
    // best-fitted "Vorla Drukarki" that any user may create.
    const std::string path = "C:\\Program Files (x86)\\Vor\xC5\x82"
                             "a Drukarki\\VorlaLogChecker.exe";
    platform::SetModulePath(path);
    platform::SetRunAccount(seating.session, seating.user);
    platform::SetConsoleSession(seating.console);
    platform::LogOff(1);
    for (const auto& seat : seating.logons)
        platform::LogOn(seat.first, seat.second);
    if (seating.job != 0)
        platform::PutRunsInJob(seating.job == 1);

    ShowOffers();

    if (seating.pageHere)
        ExpectPageOpenedOnce();
    else
        EXPECT_TRUE(platform::ShellCalls().empty()) << "a run that is not the user's own opened it";
    std::vector<platform::ProcessStart> starts = platform::ProcessStarts();
    if (seating.startedAs == nullptr) {
        EXPECT_TRUE(starts.empty());
    } else {
        ASSERT_EQ(starts.size(), 1u);
        const std::string user = seating.startedAs;
        EXPECT_EQ(starts[0].application, path);
        EXPECT_EQ(starts[0].commandLine, "\"" + path + "\" /INV");
        EXPECT_EQ(starts[0].desktop, "winsta0\\default");
        EXPECT_EQ(starts[0].user, user);
        EXPECT_EQ(starts[0].session, seating.startedIn);
        EXPECT_EQ(starts[0].environment, "USERNAME=" + user + ";USERPROFILE=C:\\Users\\" + user +
                                             ";TEMP=C:\\Users\\" + user + "\\AppData\\Local\\Temp");
        EXPECT_FALSE(starts[0].inheritHandles);
        // Out of the scheduler's job where it lets go; else inside it, in its own session.
        DWORD breakaway = seating.job == 2 ? 0 : CREATE_BREAKAWAY_FROM_JOB;
        EXPECT_EQ(starts[0].creationFlags,
                  static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT | breakaway));
    }
    if (seating.pageHere || seating.startedAs != nullptr)
        EXPECT_EQ(Stamp(), static_cast<DWORD>(kNow));
    else
        EXPECT_FALSE(platform::KeyExists(kKeyPath)) << "stamped with nobody to see the page";
    EXPECT_EQ(platform::OpenKernelHandleCount(), 0);
    EXPECT_EQ(platform::LiveEnvironmentBlockCount(), 0);
}

const DWORD kNobodyAttached = 0xFFFFFFFF;

INSTANTIATE_TEST_SUITE_P(
    Seatings, ShowOffersSeatingTest,
    ::testing::Values(
        Seating{"UsersOwnRun", 1, "alice", 1, {{1, "alice"}}, true, nullptr, 0},
        Seating{"UsersOwnRunAwayFromTheConsole",
                2,
                "bob",
                1,
                {{1, "alice"}, {2, "bob"}},
                true,
                nullptr,
                0},
        Seating{"TaskWithUserAtConsole", 0, "SYSTEM", 1, {{1, "alice"}}, false, "alice", 1},
        Seating{
            "TaskInJobThatLetsItsChildrenGo", 0, "SYSTEM", 1, {{1, "alice"}}, false, "alice", 1, 1},
        Seating{
            "TaskInJobThatHoldsItsChildren", 0, "SYSTEM", 1, {{1, "alice"}}, false, nullptr, 0, 2},
        Seating{"TaskWithUserAtLaterConsole",
                0,
                "SYSTEM",
                3,
                {{1, "alice"}, {3, "carol"}},
                false,
                "carol",
                3},
        Seating{"TaskWithNoSessionAttached",
                0,
                "SYSTEM",
                kNobodyAttached,
                {{1, "alice"}},
                false,
                nullptr,
                0},
        Seating{"TaskWithConsoleInSessionZero", 0, "SYSTEM", 0, {{0, "alice"}}, false, nullptr, 0},
        Seating{"TaskWithNobodyLoggedOn", 0, "SYSTEM", 1, {}, false, nullptr, 0},
        Seating{"TaskWithSystemAtConsole", 0, "SYSTEM", 1, {{1, "SYSTEM"}}, false, nullptr, 0},
        Seating{"SystemInBobsSession", 2, "SYSTEM", 1, {{1, "alice"}, {2, "bob"}}, false, "bob", 2},
        Seating{"SystemInBobsSessionInJobThatHoldsItsChildren",
                2,
                "SYSTEM",
                1,
                {{1, "alice"}, {2, "bob"}},
                false,
                "bob",
                2,
                2},
        Seating{"UserRunInSessionZero", 0, "alice", 1, {{1, "alice"}}, false, nullptr, 0}),
    [](const ::testing::TestParamInfo<Seating>& info) { return std::string(info.param.name); });

}  // namespace
