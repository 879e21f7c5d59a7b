#pragma once

#include "server/host/http/Connection.h"
#include "server/host/http/HTTPRequest.h"

namespace kelo::Router {

// The handlers of the route table, one per route, in table order. Each answers on the
// connection or fails with an HTTPError; each makes its own checks of who may call it.

void status(const HTTPRequest& request, Connection& connection);              // GET /status
void frame(const HTTPRequest& request, Connection& connection);               // GET /frame
void stream(const HTTPRequest& request, Connection& connection);              // GET /stream
void input(const HTTPRequest& request, Connection& connection);               // POST /input
void requestPermissions(const HTTPRequest& request, Connection& connection);  // POST /permissions/request
void streamAck(const HTTPRequest& request, Connection& connection);           // POST /stream/ack
void events(const HTTPRequest& request, Connection& connection);              // GET /events
void focus(const HTTPRequest& request, Connection& connection);               // GET /focus
void audio(const HTTPRequest& request, Connection& connection);               // GET /audio
void audioStats(const HTTPRequest& request, Connection& connection);          // GET /audio/stats
void clipboard(const HTTPRequest& request, Connection& connection);           // GET /clipboard
void clipboardWrite(const HTTPRequest& request, Connection& connection);      // POST /clipboard
void clipboardImage(const HTTPRequest& request, Connection& connection);      // GET /clipboard/image
void clipboardFile(const HTTPRequest& request, Connection& connection);       // GET /clipboard/file
void windows(const HTTPRequest& request, Connection& connection);             // GET /windows
void hit(const HTTPRequest& request, Connection& connection);                 // GET /hit
void appWindows(const HTTPRequest& request, Connection& connection);          // GET /app/windows
void appScreenshot(const HTTPRequest& request, Connection& connection);       // GET /app/screenshot
void appAX(const HTTPRequest& request, Connection& connection);               // GET /app/ax
void automation(const HTTPRequest& request, Connection& connection);          // POST /automation
void control(const HTTPRequest& request, Connection& connection);             // POST /control
void consoleUnlock(const HTTPRequest& request, Connection& connection);       // POST /console/unlock
void consoleLock(const HTTPRequest& request, Connection& connection);         // POST /console/lock
void remoteStatus(const HTTPRequest& request, Connection& connection);        // GET /remote
void remotePairing(const HTTPRequest& request, Connection& connection);       // POST /remote/pairing
void remotePairingStop(const HTTPRequest& request, Connection& connection);   // POST /remote/pairing/stop
void remoteEnabled(const HTTPRequest& request, Connection& connection);       // POST /remote/enabled
void remoteDirect(const HTTPRequest& request, Connection& connection);        // POST /remote/direct
void remoteTerminal(const HTTPRequest& request, Connection& connection);      // POST /remote/terminal
void remoteTerminalEnd(const HTTPRequest& request, Connection& connection);   // POST /remote/terminal/end
void remoteRemove(const HTTPRequest& request, Connection& connection);        // POST /remote/devices/remove
void remoteDisconnect(const HTTPRequest& request, Connection& connection);    // POST /remote/disconnect
void remoteAccountLeave(const HTTPRequest& request, Connection& connection);  // POST /remote/account/leave
void remoteAccountJoin(const HTTPRequest& request, Connection& connection);   // POST /remote/account/join
void remoteAccountConfirm(const HTTPRequest& request, Connection& connection);  // POST /remote/account/confirm
void remoteAccountCancel(const HTTPRequest& request, Connection& connection);   // POST /remote/account/cancel
void account(const HTTPRequest& request, Connection& connection);             // GET /account
void accountJoin(const HTTPRequest& request, Connection& connection);         // POST /account/join
void accountLeave(const HTTPRequest& request, Connection& connection);        // POST /account/leave
void linkAuthority(const HTTPRequest& request, Connection& connection);       // GET /link/authority
void linkAuthorityAnswer(const HTTPRequest& request, Connection& connection); // POST /link/authority/answer
void linkControl(const HTTPRequest& request, Connection& connection);         // POST /link/control
void linkRtc(const HTTPRequest& request, Connection& connection);             // POST /link/rtc

}  // namespace kelo::Router
