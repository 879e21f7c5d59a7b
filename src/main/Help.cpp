#include "main/Help.h"

#include "app/startup/ProductServices.h"
#include "server/remote/LinkOptions.h"

#include <sstream>

namespace kelo::Help {
namespace {

// A default that is a build setting: this build's value, "none" without one. A relay URL is
// shown without its query, which holds the relay's token.
std::string built(const std::string& name) {
  std::string value = ProductServices::builtIn(name);
  if (value.empty()) return "none in this build";
  return name == "KELO_LINK_RELAYS" ? relayForDisplay(value) : value;
}

// `text` in lines of at most `width` characters, each after `indent` blanks.
std::string wrapped(const std::string& text, size_t indent, size_t width) {
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

}  // namespace

std::vector<Variable> variables() {
  return {
      {"KELO_HOME", "$XDG_DATA_HOME/KeloDesk, logs in $XDG_STATE_HOME/KeloDesk",
       "Tray app: its home folder (the instance lock, the service's socket screen.sock and the remote-access "
       "state beside it) with its log folder in <home>/logs."},
      {"KELO_PLATFORM", "virtual",
       "The desktop the service works on: virtual (a deterministic desktop of its own, see KELO_VIRTUAL_SCENE) "
       "or x11 (the X display named by DISPLAY)."},
      {"KELO_VIRTUAL_SCENE", "one 1920x1080 display, logged in, permissions granted",
       "A JSON scene file describing the virtual desktop (format in src/platform/virtual/VirtualScene.h)."},
      {"KELO_AUDIO_BACKEND", "pulse under KELO_PLATFORM=x11, else virtual",
       "Where system sound comes from: pulse (the PulseAudio default output) or virtual (a 1 kHz test tone)."},
      {"KELO_AUDIO", "on", "off, 0, false or no switch system sound off (GET /audio and a session's audio)."},
      {"KELO_VIDEO_CODECS", "h264,hevc",
       "The codecs the service may encode, comma-separated; a client's preference chooses among them."},
      {"KELO_VIDEO_MAX_KBPS", "20000", "The highest video bitrate in kbit/s (100 to 100000)."},
      {"KELO_VIDEO_MAX_WIDTH", "1600 or two thirds of the display's width, at most 2560",
       "The widest video picture in pixels (320 to 3840), for every stream."},
      {"KELO_LINK_PORT", "47820", "With --remote: the UDP port of the link's QUIC endpoint; 0 takes any free port."},
      {"KELO_LINK_RTC_PORT", "the link port + 1", "The UDP port of the link's WebRTC path; off: no WebRTC path."},
      {"KELO_LINK_BIND", "every address", "The local addresses the link binds, comma-separated."},
      {"KELO_LINK_RELAYS", built("KELO_LINK_RELAYS"),
       "Relay servers that carry the link when no direct path works, comma-separated URLs "
       "(https://host[:port]/?token=TOKEN; the token is never logged); off: none."},
      {"KELO_LINK_STUN", built("KELO_LINK_STUN"),
       "STUN servers (host:port, comma-separated) that tell the WebRTC path its public address; off: none."},
      {"KELO_LINK_TRACE", "none; the tray app gives its service <log folder>/link-trace",
       "A folder for one JSON-lines trace file per link session, kept under 2 GiB; off: no traces."},
      {"KELO_PORTMAP", "on",
       "off: never ask the home router (PCP, NAT-PMP, UPnP) to forward the link's ports."},
      {"KELO_SIGNAL_URL", built("KELO_SIGNAL_URL"),
       "The signalling server through which browsers reach the WebRTC path (wss://, or ws:// to a loopback "
       "address only); off: none. Pairing links need it."},
      {"KELO_WEBAPP_URL", built("KELO_WEBAPP_URL"),
       "The web app's base URL, the start of pairing links (<url>pair#...) and of the tray app's account "
       "join links (<url>join#...); off: no pairing links."},
      {"KELO_ACCOUNT_URL", built("KELO_ACCOUNT_URL"),
       "Tray app: the account server its Join Account window joins this computer to."},
      {"KELO_DISCLAIMED", "unset",
       "1 marks the service as the re-launched child that answers for its own permissions; the service "
       "sets it itself."},
      {"HOME", "the password database's", "The default folders below; the terminal's home as a last resort.", true},
      {"USER", "the user id", "The terminal's user name when the password database has none.", true},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin", "Passed on to terminal shells.", true},
      {"XDG_DATA_HOME", "~/.local/share",
       "The tray app's home (without KELO_HOME); application names from desktop entries on X11; whether the "
       "program is installed (the login item).",
       true},
      {"XDG_DATA_DIRS", "/usr/local/share:/usr/share",
       "Further desktop entries on X11; whether the program is installed (the login item).", true},
      {"XDG_STATE_HOME", "~/.local/state", "The tray app's log folder (without KELO_HOME).", true},
      {"XDG_CONFIG_HOME", "~/.config", "The tray app's login item (autostart/kelo-desk.desktop).", true},
      {"XDG_RUNTIME_DIR", "none",
       "The sound watch's per-user files (else in ~/.cache/kelo-desk); X11: the session bus at <dir>/bus when "
       "DBUS_SESSION_BUS_ADDRESS is unset.",
       true},
      {"DBUS_SESSION_BUS_ADDRESS", "$XDG_RUNTIME_DIR/bus",
       "X11: the session bus that names the accessibility bus.", true},
      {"AT_SPI_BUS_ADDRESS", "the session bus's answer", "X11: the accessibility bus itself.", true},
      {"LANGUAGE", "none", "Picks the automation label's language (zh: Chinese, else English).", true},
      {"LC_ALL", "none",
       "Before LC_MESSAGES and LANG: the automation label's language and the language of application names; "
       "before LC_CTYPE and LANG: the terminal's UTF-8 locale.",
       true},
      {"LC_MESSAGES", "none", "See LC_ALL.", true},
      {"LC_CTYPE", "none", "See LC_ALL.", true},
      {"LANG", "none; terminals: LANG of /etc/default/locale", "See LC_ALL.", true},
  };
}

std::string text(const std::string& program) {
  const size_t width = 100;
  std::string out;
  out += "Kelo Desk: see and control this computer from a phone.\n\n";
  out += "usage: " + program + " [--app]\n";
  out += "       " + program + " --socket <path> [--exit-on-stdin-eof] [--remote] [--no-link]\n";
  out += "       " + program + " --help\n\n";
  out += "Modes:\n";
  out += "  tray app (no arguments, or --app alone)\n";
  out += wrapped("The tray icon of this user's session, one per home folder (KELO_HOME). It runs the service as "
                 "its child on <home>/screen.sock with --exit-on-stdin-eof --remote, restarts it when it ends and "
                 "logs both to <log folder>/kelo-desk.log. Without a display it says so and exits 1.",
                 6, width);
  out += "  service (--socket <path>)\n";
  out += wrapped("The service alone: the screen, sound, input and desktop answered over HTTP/1.1 on the Unix "
                 "socket <path>, and with --remote to paired phones over the link.",
                 6, width);
  out += "\nOptions:\n";
  const std::pair<const char*, const char*> options[] = {
      {"--socket <path>", "The Unix socket to listen on (required). With --remote its folder also holds the "
                          "remote-access state: the identity and link keys, paired devices, settings."},
      {"--exit-on-stdin-eof", "End when standard input ends (how the tray app keeps its child)."},
      {"--remote", "Remote access: the link listener for paired phones, the /remote routes, pairing."},
      {"--no-link", "No link listener, even with --remote."},
      {"--app", "The tray app (the only argument)."},
      {"-h, --help", "Print this help and exit."},
  };
  for (const auto& [name, meaning] : options) out += std::string("  ") + name + "\n" + wrapped(meaning, 6, width);
  out += "\nExit statuses: 0 orderly end (a signal, the end of standard input), 1 start failure, 2 usage error,\n"
         "75 restart wanted (the tray app restarts the service at once).\n";
  out += "\nEnvironment (name, default, meaning):\n";
  bool standard = false;
  for (const Variable& variable : variables()) {
    if (variable.standard && !standard) {
      standard = true;
      out += "\nStandard variables it reads:\n";
    }
    out += "  " + variable.name + " (default: " + variable.fallback + ")\n" + wrapped(variable.meaning, 6, width);
  }
  return out;
}

}  // namespace kelo::Help
