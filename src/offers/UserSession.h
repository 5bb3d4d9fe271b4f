#ifndef VORLA_OFFERS_USERSESSION_H
#define VORLA_OFFERS_USERSESSION_H

#include <windows.h>

// What WTSGetActiveConsoleSessionId answers while no session is attached to the console.
const DWORD kNoSession = 0xFFFFFFFF;

// 1 when this run is a user's own: it runs in a session other than 0 and not as the local
// system account, so the page it opens is on that user's desktop, with that user's rights.
// Sets *session to the session this run is in, 0 when that can't be told. An identity that
// can't be read counts as the system account: the caller then never opens the page itself.
int IsUsersOwnRun(DWORD* session);

// Starts this same program file with "/INV" in the session, as the user logged on there, on that
// user's desktop and with that user's own environment, inheriting nothing and without waiting.
// 1 when it started. Session 0 and kNoSession hold nobody to show the page to, and a session
// whose token is the system account's is refused, so no run as SYSTEM ever leads to another.
int StartOffersInSession(DWORD session);

#endif
