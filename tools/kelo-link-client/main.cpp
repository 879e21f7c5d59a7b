// kelo-link-client: a phone-like link client and a facade server to play it against, over
// loopback QUIC; built on the link facade alone.

#include <cstdio>
#include <cstring>
#include <string>

#include "Args.h"
#include "base/Log.h"
#include "link/facade/KeloLink.h"

namespace {

const char* kUsage =
    "usage: kelo-link-client serve --key FILE [--port N] [--credential TEXT]... [--route PATH=BODY]...\n"
    "                              [--duplex-echo PATH] [--terminals] [--media SECONDS] [--drop-replies]\n"
    "                              [--relay URL]... [--relay-ca FILE] [--bind IP] [--log LEVEL]\n"
    "       kelo-link-client serve --home DIR [--key FILE] [--port N] [--route PATH=BODY]... [--duplex-echo PATH]\n"
    "                              [--terminals] [--media SECONDS] [--relay URL]... [--relay-ca FILE]\n"
    "       kelo-link-client serve ... --identity FILE --rtc-port N [--stun HOST:PORT]... --signal IP:PORT\n"
    "                              [--rtc-external IP:PORT]...\n"
    "         (WebRTC offers go to POST /rtc/offer; datagrams and POST /echo come back)\n"
    "       kelo-link-client COMMAND --id ID (--addr IP:PORT | --relay URL...) --credential TEXT [OPTIONS]\n"
    "       kelo-link-client COMMAND --link URL [--addr IP:PORT] [--relay URL]... [--credential TEXT] [OPTIONS]\n"
    "         (a kelodesk://pair link: its binding checked against its fingerprint, its addresses\n"
    "          and port dialled, its code as the credential)\n"
    "  commands: hello\n"
    "            call METHOD PATH [--header K:V]... [--body FILE]\n"
    "            duplex PATH            (each input line goes as a text message)\n"
    "            term [--cols N] [--rows N] [--cwd DIR] [--leave]\n"
    "            term --session ID [--since N] [--cols N] [--rows N] [--leave]\n"
    "                 (opens a terminal, or attaches to one from output offset N; standard input\n"
    "                  goes as keystrokes, output to standard output, the channel's text messages\n"
    "                  to standard error; --cols and --rows size it; the end of standard input\n"
    "                  waits for the shell to end, or with --leave leaves it running; the exit\n"
    "                  status is the shell's)\n"
    "            control JSON\n"
    "            datagram CHANNEL TEXT\n"
    "            media --seconds N\n"
    "            probe --ms N\n"
    "            close CODE REASON\n"
    "            session [--script FILE]   (the script, else standard input: one step a line)\n"
    "  session steps: send JSON           a control message\n"
    "                 input JSON          an input event (a \"move\" on the move channel)\n"
    "                 wait T [SECONDS]    until a control message with this \"t\" came (10 s)\n"
    "                 video STREAM FILE   dump that video stream's access units as Annex B\n"
    "                 audio STREAM FILE   dump that audio stream as 48 kHz stereo s16le PCM\n"
    "                 frames STREAM N [SECONDS], packets STREAM N [SECONDS]   until N came (10 s)\n"
    "                 sleep SECONDS\n"
    "    Every control message prints as \"control JSON\"; at the end the close and a JSON\n"
    "    summary of frames, audio packets and cursor updates; a step that times out exits 1.\n"
    "    The summary's \"video\" tells per stream the pictures completed, skipped and lost, those\n"
    "    repaired by FEC, by NACK or by the sender's repeat of a frame's tail, and the capture →\n"
    "    completed latency of new pictures (p50, p90, p99, max in ms): the service's capture stamp\n"
    "    against this client's clock, so the figure holds only where both run on one machine (one\n"
    "    clock).\n"
    "       kelo-link-client rtc-call --pin FINGERPRINT --signal URL --credential TEXT [--key FILE]\n"
    "                                 [--device ID NAME] [--connect-ms N] [--bind IP] [--stun HOST:PORT]...\n"
    "                                 [METHOD PATH]\n"
    "         (dials over WebRTC, calls METHOD PATH, GET /status unless given; prints the path;\n"
    "          with --stun the offer waits, at most 2 s, for the public address STUN tells)\n"
    "  options of the commands:\n"
    "    --id ID              the computer's endpoint id (64 hex digits)\n"
    "    --addr IP:PORT       a direct address of the computer\n"
    "    --relay URL          a relay (repeatable; \"?token=T\" carries its token): the client\n"
    "                         connects to it and looks for the computer there, punching a direct\n"
    "                         path once the relayed session runs, as a phone does\n"
    "    --relay-ca FILE      trust this PEM CA for the relays instead of the system's\n"
    "    --bind IP            the one address to bind (default: every address, as a phone's dial)\n"
    "    --credential TEXT    \"pair CODE\", \"bearer TOKEN\" or \"ticket TICKET\"\n"
    "    --key FILE           the client's link key, made when missing (a token is pinned to it);\n"
    "                         default a new key each run\n"
    "    --device ID NAME     the device in the hello (default kelo-link-client Phone); the\n"
    "                         computer pairs ids of 8 to 64 of A-Z a-z 0-9 _ -\n"
    "    --connect-ms N       the dial's limit\n"
    "  options of serve: --key FILE (its link key), --home DIR (admits by that folder's paired\n"
    "    devices), --port N, --bind IP (default 127.0.0.1), --credential TEXT (admitted as given;\n"
    "    any when none), --route PATH=BODY (answered 200 with BODY), --duplex-echo PATH (a duplex\n"
    "    call there echoes), --terminals (GET /term and the other terminal routes, this user's\n"
    "    shells), --media SECONDS (synthetic video, audio and cursor), --drop-replies (never\n"
    "    answers the authentication), --relay URL and --relay-ca FILE (as above), --log LEVEL\n"
    "    (debug, info, warn or error: link log lines on standard output).\n"
    "  A failure prints the link error and exits 1; bad usage exits 2.\n";

int usage(FILE* to, int status) {
  std::fputs(kUsage, to);
  return status;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage(stderr, 2);
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return usage(stdout, 0);
  for (int i = 2; i < argc; ++i)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return usage(stdout, 0);
  try {
    if (cmd == "serve") {
      Args a = parseArgs(argc, argv, 2,
                         {"--key", "--home", "--port", "--credential", "--route", "--duplex-echo", "--media", "--identity",
                          "--rtc-port", "--stun", "--signal", "--log", "--bind", "--rtc-external", "--relay", "--relay-ca"},
                         {}, {"--drop-replies", "--terminals"});
      if ((!a.has("--key") && !a.has("--home")) || !a.words.empty())
        throw UsageError("serve takes --key FILE or --home DIR, and options only");
      if (a.has("--home") && (a.has("--credential") || a.has("--drop-replies")))
        throw UsageError("serve --home admits by the folder's paired devices, not by --credential");
      return serveCommand(a);
    }
    if (cmd == "rtc-call") {
      Args a = parseArgs(argc, argv, 2, {"--pin", "--signal", "--credential", "--key", "--connect-ms", "--bind", "--stun"},
                         {"--device"}, {});
      if (!a.has("--pin") || !a.has("--signal") || !a.has("--credential"))
        throw UsageError("rtc-call needs --pin FINGERPRINT --signal URL --credential TEXT");
      if (!a.words.empty() && a.words.size() != 2) throw UsageError("rtc-call takes METHOD PATH or nothing");
      return rtcCallCommand(a);
    }
    static const char* commands[] = {"hello", "call",  "duplex", "term",   "control",
                                     "datagram", "media", "probe",  "close", "session"};
    for (const char* c : commands) {
      if (cmd != c) continue;
      Args a = parseArgs(argc, argv, 2,
                         {"--id", "--addr", "--relay", "--relay-ca", "--bind", "--credential", "--link", "--key",
                          "--connect-ms", "--header", "--body", "--seconds", "--ms", "--script", "--session", "--since",
                          "--cols", "--rows", "--cwd"},
                         {"--device"}, {"--leave"});
      if (!a.has("--link") && (!a.has("--id") || (!a.has("--addr") && !a.has("--relay")) || !a.has("--credential")))
        throw UsageError(cmd + " needs --id ID, --addr IP:PORT or --relay URL, and --credential TEXT; or --link URL");
      if (a.has("--link") && a.has("--id")) throw UsageError("--link names the id itself");
      return clientCommand(cmd, a);
    }
    throw UsageError("unknown command " + cmd);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return usage(stderr, 2);
  } catch (const kk_link_ffi::LinkError& e) {
    say(e.what());
    return 1;
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
}

}  // namespace

// The link stops before main returns, so exit() never runs static destructors under live link
// threads.
int main(int argc, char** argv) {
  kelo::Log::setName("kelo-link-client");
  int rc = run(argc, argv);
  kk_link_ffi::shutdownLink();
  return rc;
}
