// The command table of the program, how a command line is read, and the
// helpers the command families share.  Each family lives in its own file
// (cmd_discover, cmd_browse, cmd_cast, cmd_status, cmd_serve, cmd_adapters,
// cmd_watch, cmd_files), with doctor, demo and replay beside them.
#include "commands.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include "host_io.h"
#include "json_read.h"
#include "lib.h"
#include "lqdmc.h"
#include "output.h"

// ---- Shared helpers ----------------------------------------------------------

std::string str_of(const rapidjson::Value &o, const char *name) {
  // FindMember needs a JSON object, since RapidJSON asserts on other types, so callers check
  // IsObject() first. That is why items_now tests both the item document and its "res" member
  // before reading strings from them.
  auto m = o.FindMember(name);
  // Building the string from pointer and length keeps a NUL byte inside the JSON text; building it
  // from the pointer alone would cut the value there.
  return m != o.MemberEnd() && m->value.IsString()
             ? std::string(m->value.GetString(), m->value.GetStringLength())
             : "";
}

// Both bounds are inclusive and appear in the message, with `what` as its subject. The function
// returns only for an accepted number, so callers need no error check.
long parse_number(const std::string &cmd, const std::string &what, const std::string &s, long lo,
                  long hi) {
  char *end = nullptr;
  // An empty text never reaches strtol, so `end` stays null; the s.empty() test on the next line
  // comes first and keeps it from being dereferenced.
  long v = s.empty() ? 0 : strtol(s.c_str(), &end, 10);
  // A character left at `end` means the text was not wholly a number: "12x" stops at the x, and
  // "abc" stops at its first letter. A number too big for a long comes back from strtol as the
  // nearest limit of the type, so the range test turns it away whenever lo and hi lie inside those
  // limits.
  if (s.empty() || *end || v < lo || v > hi)
    fail_usage(cmd, what + " must be a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi) + ", not '" + s + "'");
  return v;
}

namespace {

// The artists of a metadata object joined by ", ", else its creators.
std::string people_of(const rapidjson::Value &m) {
  std::string out;
  // The order of the keys is the order of preference. A key that is absent or holds something
  // other than an array is passed over, and so is one whose entries yield no name, so "creator" is
  // read only when "artists" gave nothing.
  for (const char *key : {"artists", "creator"}) {
    auto a = m.FindMember(key);
    if (a == m.MemberEnd() || !a->value.IsArray()) continue;
    for (const rapidjson::Value &v : a->value.GetArray()) {
      // An entry may be a plain string or an object with a "name" member. For example ["Ann",
      // {"name":"Bob"}, 7] becomes "Ann, Bob": the number yields an empty name and is dropped
      // without leaving a stray separator.
      std::string name = v.IsString() ? v.GetString() : v.IsObject() ? str_of(v, "name") : "";
      if (name.empty()) continue;
      if (!out.empty()) out += ", ";
      out += name;
    }
    // Stops at the first key that gave a name, so artists and creators are never mixed in one
    // text.
    if (!out.empty()) break;
  }
  return out;
}

}  // namespace

// Takes a snapshot: every string is copied out of the library's JSON into the Item, so the result
// stays usable after a later browse replaces the table. cmd_demo relies on this, as it goes on
// walking the root folder's items and then lists other folders.
std::vector<Item> items_now(bool meta) {
  std::vector<Item> out;
  int n = lq::item_count();
  for (int i = 0; i < n; i++) {
    Item it;
    it.json = lq::item_json(i);
    rapidjson::Document d;
    // JSON that does not parse, or is not an object, leaves the Item's defaults in place: empty
    // strings, no folder, childcount 0 and size -1. The raw text is still kept in it.json.
    if (json_parse(d, it.json) && d.IsObject()) {
      it.id = str_of(d, "id");
      it.parent = str_of(d, "parent");
      it.title = str_of(d, "title");
      it.klass = str_of(d, "class");
      it.date = str_of(d, "date");
      // Only a JSON true counts. The type is tested before GetBool because RapidJSON's typed
      // getters assert on a value of another type; the numbers below are guarded in the same way.
      it.folder = d.HasMember("folder") && d["folder"].IsBool() && d["folder"].GetBool();
      it.childcount = d.HasMember("childcount") && d["childcount"].IsInt() ? d["childcount"].GetInt() : 0;
      // An object without a resource, as a folder often is, keeps an empty url and size -1, so
      // callers test url before they use it.
      if (d.HasMember("res") && d["res"].IsObject()) {
        const rapidjson::Value &r = d["res"];
        it.url = str_of(r, "url");
        it.mime = str_of(r, "mime");
        it.duration = str_of(r, "duration");
        it.resolution = str_of(r, "resolution");
        // -1 stands for an unknown size, which keeps it apart from a resource that is really 0
        // bytes long.
        it.size = r.HasMember("size") && r["size"].IsInt64() ? r["size"].GetInt64() : -1;
      }
    }
    // The metadata is asked for only when the caller wants it, and may be null even then. In both
    // cases artist and album stay empty and the rest of the item is unaffected.
    const char *mj = meta ? lq::item_meta_json(i) : nullptr;
    rapidjson::Document m;
    if (mj && json_parse(m, mj) && m.IsObject()) {
      it.artist = people_of(m);
      it.album = str_of(m, "album");
    }
    // Added even when the JSON could not be read, so that position i in the result is still index
    // i in the library's table.
    out.push_back(it);
  }
  return out;
}

// The folder flag is tested first and wins over the class. The class is then compared by its first
// 21 characters, the length of "object.item.audioItem" and of its video and image counterparts, so
// subclasses match too: "object.item.audioItem.musicTrack" is "audio". A class that is shorter or
// empty matches none of them and gives "item".
const char *item_type(const Item &it) {
  if (it.folder) return "dir";
  if (it.klass.compare(0, 21, "object.item.audioItem") == 0) return "audio";
  if (it.klass.compare(0, 21, "object.item.videoItem") == 0) return "video";
  if (it.klass.compare(0, 21, "object.item.imageItem") == 0) return "image";
  return "item";
}

long long duration_s(const std::string &d) {
  int h = 0, m = 0, s = 0;
  // All three fields must be read, so "3:25" gives -1. sscanf stops after the third number, which
  // drops a fraction: "0:03:25.500" gives 0 + 180 + 25 = 205.
  if (d.empty() || sscanf(d.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
  // The cast comes before the multiplication, so the hours are scaled in 64 bits and a very large
  // hour count does not overflow an int.
  return (long long)h * 3600 + m * 60 + s;
}

// Only the general LQDMC_E_UPNP is replaced, and only by a negative recorded code. Success and the
// other failures pass through unchanged, as does LQDMC_E_UPNP itself when the recorded code is
// zero or positive.
int browse_code(int rc) {
  int last = lq::last_code();
  return rc == LQDMC_E_UPNP && last < 0 ? last : rc;
}

// ---- Progress of a listing --------------------------------------------------

namespace {

// Text of the first <name> element of a body, "" when absent.
std::string element_text(const std::string &body, const char *name) {
  // The search is for the bare tag, so an element written with a prefix or with attributes is not
  // found. The closing '>' belongs to the pattern, which keeps a longer element name that starts
  // the same way from matching.
  std::string open = std::string("<") + name + ">";
  size_t p = body.find(open);
  if (p == std::string::npos) return "";
  p += open.size();
  // The text ends at the next '<', whatever tag that opens: "<NumberReturned>50</NumberReturned>"
  // gives "50". If the body breaks off before another tag, the rest of it is taken.
  size_t e = body.find('<', p);
  return body.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace

// Installs a watcher on the program's HTTP exchanges for as long as the object lives, so the
// listing code needs no progress calls of its own. The callback holds `this`, which is why the
// type cannot be copied and why the destructor has to remove the watcher.
ListingProgress::ListingProgress(std::string l) : label(std::move(l)) {
  // Without a live line no watcher is installed and `posts` stays 0; the object then does nothing
  // until it is destroyed.
  if (!g_opt.live_progress) return;
  io_watch([this](const Exchange &e) {
    std::string action = soap_action(e.headers);
    // The length is tested first because size() - 7 is unsigned and would wrap around for a
    // shorter action, making compare throw. Exchanges with another action are not counted, so they
    // cannot shift the count of four.
    if (action.size() < 7 || action.compare(action.size() - 7, 7, "#Browse") != 0) return;
    // The increment stands first so that a failed exchange is counted too; otherwise the fours
    // would drift away from the page boundaries. The line is updated at posts 4, 8, 12 and so on,
    // and left as it was when that exchange failed.
    if (++posts % 4 != 0 || e.rc != 0) return;
    // The start index is read from the request, the count and total from the answer. With
    // StartingIndex 150, NumberReturned 50 and TotalMatches 1200 the line reads "200 of 1200
    // objects". A missing number reads as 0, because atol of an empty text is 0.
    long start = atol(element_text(e.request, "StartingIndex").c_str());
    long got = start + atol(element_text(e.body, "NumberReturned").c_str());
    std::string total = element_text(e.body, "TotalMatches");
    // A total of "0" is treated like a missing one, since a server may send 0 when it cannot work
    // out the count; "200 of 0" would mislead.
    progress(label + ": " + std::to_string(got) + (total.empty() || total == "0" ? "" : " of " + total) +
             " objects");
  });
}

ListingProgress::~ListingProgress() {
  // The watcher goes first: once it is removed, no new exchange is handed to a callback that
  // points at this object, and none redraws the line after progress_done has ended it.
  io_watch(nullptr);
  progress_done();
}

// ---- The table ---------------------------------------------------------------

const std::vector<Command> &commands() {
  // Built on the first call and kept until the program ends, so pointers and references to its
  // entries stay valid. Each entry follows the field order of Command, ending with the options,
  // the least and most positional arguments, the function and the network flag. An option's true
  // means that it takes a value; parse_args enforces both this and the argument counts, so a
  // command's function can rely on them.
  static const std::vector<Command> c = {
      {"discover", "[--servers|--renderers] [--timeout MS] [--first|--wait-for NAME|UDN]",
       "search the network for media servers and renderers",
       "Multicasts an SSDP search and lists every media server and renderer that\n"
       "answers within the time-out (default 3000 ms): kind, name, model, address\n"
       "and UDN, each printed as soon as its description has been read.  On a\n"
       "terminal a live line on stderr counts what has been found.  --first ends\n"
       "the search at the first device of the kind asked for; --wait-for ends it\n"
       "when the device named (UDN, name or the start of a name) is found, and\n"
       "fails if it is not.  Found devices are remembered in the cache, so that\n"
       "later commands can name them without a search.",
       {{"--servers", false}, {"--renderers", false}, {"--timeout", true}, {"--first", false}, {"--wait-for", true}},
       0, 0, cmd_discover, true},
      {"watch", "[--servers|--renderers]", "show the devices and every change as it happens",
       "Searches once and lists the media devices there are, then listens on\n"
       "every network interface and prints each change as it happens until\n"
       "Ctrl-C: \"+ NAME (KIND) at ADDRESS\" for a device switched on, \"- NAME\" for\n"
       "one switched off (or not heard from for longer than it said it would\n"
       "live), \"~ NAME re-read\" for one that rebooted or changed.  --json prints\n"
       "one JSON object per device and per change.",
       {{"--servers", false}, {"--renderers", false}}, 0, 0, cmd_watch, true},
      {"ls", "SERVER [OBJECT_ID] [-l] [--offset N] [--limit M] [--sort KEYS]", "list a folder of a media server",
       "Lists the children of a folder (default: the root, \"0\") of a media server:\n"
       "type, id, title, duration, size and MIME type; -l adds the resource URL,\n"
       "and for a folder holding music the ARTIST and ALBUM of each track.\n"
       "Folders end in \"/\"; their ids are what ls and tree take as OBJECT_ID.\n"
       "A folder of any size is listed whole, 4,096 objects per library call, up to\n"
       "the setting browse_max_items; on a terminal a live line counts the objects\n"
       "as they arrive.  --offset N starts at the N-th child (0 is the first) and\n"
       "--limit M lists at most M.  --sort asks the server for an order, e.g.\n"
       "+upnp:originalTrackNumber,+dc:title (keys it does not sort on are left out;\n"
       "`lqdmc info SERVER` shows them).",
       {{"-l", false}, {"--offset", true}, {"--limit", true}, {"--sort", true}}, 1, 2, cmd_ls, true},
      {"search", "SERVER [TEXT] [--in ID] [--albums|--artists|--tracks] [--where C] [--sort KEYS] [-l]",
       "find tracks, artists or albums on a media server",
       "Asks the server (ContentDirectory Search) for the objects whose title,\n"
       "artist or album holds TEXT: tracks by default, --tracks by title only,\n"
       "--artists tracks by artist, --albums album folders by title.  The criteria\n"
       "use only properties the server searches on.  --where CRITERIA sends a\n"
       "criteria text as written (with TEXT both must hold); --in searches under\n"
       "a folder only; --sort as for ls; --offset N and --limit M list a slice.\n"
       "The table is that of ls; on a terminal a live line counts what arrives.",
       {{"-l", false}, {"--in", true}, {"--albums", false}, {"--artists", false}, {"--tracks", false},
        {"--where", true}, {"--sort", true}, {"--offset", true}, {"--limit", true}},
       1, 2, cmd_search, true},
      {"tree", "SERVER [OBJECT_ID] [--depth N]", "show a folder's tree",
       "Lists a folder and its sub-folders down to N levels (default 3) as a tree;\n"
       "a folder of any size is listed whole, 4,096 objects per library call.  A\n"
       "folder met again in the same walk (a server whose folders loop) is marked\n"
       "and not walked again.",
       {{"--depth", true}}, 1, 2, cmd_tree, true},
      {"show", "SERVER OBJECT_ID", "show every field and resource of one object",
       "Reads the object's own metadata (BrowseMetadata) and prints every field\n"
       "the server sent (people, album, genres, track, album art, TV fields, ...)\n"
       "and every resource with its protocolInfo read out, marking the one a\n"
       "player plays and why it won, and why each other one did not.  --json\n"
       "prints the library's metadata object (lqdmc_item_meta_json).",
       {}, 2, 2, cmd_show, true},
      {"info", "DEVICE", "show a device's description as the library reads it",
       "Shows a device's name, kind, maker, model, UDN, description URL and its\n"
       "services with their control URLs; for a media server also the properties\n"
       "it searches and sorts on.", {}, 1, 1, cmd_info, true},
      {"cast", "RENDERER URL|FILE [--mime TYPE] [--title T] [--exact|--no-play|--keep-playing] | RENDERER --from SERVER OBJECT_ID",
       "make a renderer play a URL, a file it serves, or a server's item",
       "Makes the renderer play the URL the way picky renderers need: stops what\n"
       "it plays, sends the MIME type under the name its Sink list knows, tries\n"
       "the metadata forms it may refuse one after the other, starts playback\n"
       "and waits until it plays; then says what it took (type, metadata form,\n"
       "attempts).  --exact sends a single SetAVTransportURI with DIDL-Lite\n"
       "metadata and Play instead; --no-play sends only that SetAVTransportURI.\n"
       "The MIME type is guessed from the URL's extension unless given; the title\n"
       "defaults to the URL's file name.  --from SERVER OBJECT_ID casts an item of\n"
       "a server (read with BrowseMetadata) with the server's own metadata, so the\n"
       "renderer shows its title, artist, art and subtitles.  While a cast of a URL\n"
       "waits, a live line on stderr shows the exchanges so far and the time.  Only\n"
       "the renderer named here is put on the library's allow-list.\n"
       "\n"
       "Options for a file: [--subs FILE] [--next FILE] [--port N] [--bind ADDR]\n"
       "[--keep-playing].\n"
       "A path of a file (or a file:// URL) is served by lqdmc itself: an HTTP\n"
       "server on the address the renderer is reached from (--bind ADDR to choose)\n"
       "and a free port (--port N), with byte ranges and the DLNA headers, serving\n"
       "that file alone under a random path.  A subtitle beside a video (movie.srt\n"
       "for movie.mkv) or --subs FILE is served too and announced in the\n"
       "CaptionInfo.sec header.  The program stays in the foreground with the\n"
       "renderer's state and position (--json: events, one JSON text per line;\n"
       "requests are logged on stderr) until the renderer stops, or Ctrl-C, which\n"
       "stops the renderer unless --keep-playing (it then plays only what it has\n"
       "already fetched).  A renderer that fetches nothing in 15 s is stopped.\n"
       "--next FILE serves a second file and queues it to play after the first\n"
       "(SetNextAVTransportURI).\n"
       "A file whose type its name does not tell needs --mime.",
       {{"--mime", true}, {"--title", true}, {"--no-play", false}, {"--exact", false}, {"--subs", true},
        {"--next", true}, {"--port", true}, {"--bind", true}, {"--keep-playing", false},
        {"--from", true}},
       2, 2, cmd_cast, true},
      {"serve", "FILE... [--port N] [--bind ADDR] [--mime TYPE]", "serve files of this computer over HTTP",
       "Serves the files, and the subtitle beside each video, as cast serves a\n"
       "file, without casting: prints each file's URL (for `cast RENDERER URL` or\n"
       "another control point) and then every request, until Ctrl-C.  The address\n"
       "is the one multicast leaves this computer from unless --bind ADDR; the\n"
       "port a free one unless --port N.  --mime gives every file that type.",
       {{"--port", true}, {"--bind", true}, {"--mime", true}}, 1, 1000, cmd_serve, false},
      {"play", "RENDERER", "resume or start playback", "", {}, 1, 1, cmd_play, true},
      {"pause", "RENDERER", "pause playback", "", {}, 1, 1, cmd_pause, true},
      {"stop", "RENDERER", "stop playback", "", {}, 1, 1, cmd_stop, true},
      {"seek", "RENDERER SECONDS|M:SS|H:MM:SS", "jump to a position", "", {}, 2, 2, cmd_seek, true},
      {"status", "RENDERER [--watch]", "show what a renderer plays: state, track, position, volume",
       "Shows the transport state as the renderer says it (PLAYING,\n"
       "PAUSED_PLAYBACK, STOPPED, TRANSITIONING, NO_MEDIA_PRESENT or its own\n"
       "text), the track's title and artist, the position with a bar and the\n"
       "duration, the volume, the mute state and the actions it offers now, all\n"
       "from one lqdmc_cast_poll.  What the renderer does not report is shown as\n"
       "\"-\".  --watch polls every second until Ctrl-C, redrawing one line on a\n"
       "terminal (with --json: one JSON line per change).",
       {{"--watch", false}}, 1, 1, cmd_status, true},
      {"volume", "RENDERER [0..100]", "show or set the volume", "", {}, 1, 2, cmd_volume, true},
      {"mute", "RENDERER [on|off]", "show or set mute", "", {}, 1, 2, cmd_mute, true},
      {"sink", "RENDERER [MIME]", "show which formats a renderer accepts",
       "Without MIME, checks the common formats (MP3, FLAC, AAC, WAV, MP4/H.264,\n"
       "MKV, MPEG-TS, JPEG) against the renderer's Sink list; with MIME (audio/flac\n"
       "or a protocolInfo prefix such as http-get:*:audio/flac) says whether it is\n"
       "accepted.", {}, 1, 2, cmd_sink, true},
      {"caps", "RENDERER", "show what a renderer can do",
       "Shows what the renderer's service descriptions say it can do: its seek\n"
       "modes, volume range, whether it takes a next track (SetNextAVTransportURI),\n"
       "its play modes and actions, and the formats of its Sink list.",
       {}, 1, 1, cmd_caps, true},
      {"next", "RENDERER URL [--mime TYPE] [--title T]", "queue the track to play after this one",
       "Sends SetNextAVTransportURI, for gapless play, with the MIME type and\n"
       "metadata forms a cast uses; a renderer without it is named.",
       {{"--mime", true}, {"--title", true}}, 2, 2, cmd_next, true},
      {"skip", "RENDERER next|prev", "skip to the next or previous track", "", {}, 2, 2, cmd_skip, true},
      {"handler", "SERVER [OBJECT_ID]", "list a folder through the content-source handler",
       "Lists a folder the way a player's remote-source framework does: through\n"
       "the handler table from lqrch_get, with this program's transport.  --json\n"
       "prints the handler's entries, one per line, as handler-url takes them.",
       {}, 1, 2, cmd_handler, true},
      {"handler-url", "SERVER ENTRY_JSON [--folder ID]", "resolve an entry to its stream URL",
       "Resolves an entry (a line of `lqdmc handler --json`) through the handler\n"
       "table.  The handler resolves entries of the listing the library holds:\n"
       "with --folder ID that folder is listed through the handler first,\n"
       "otherwise the entry's own metadata is read.",
       {{"--folder", true}}, 2, 2, cmd_handler_url, true},
      {"doctor", "DEVICE", "check a device and report what works",
       "A check-up to paste into a report: description, services, and for a\n"
       "media server a root browse and a second page, for a renderer its formats\n"
       "and transport state; every line says passed or failed, and why.",
       {}, 1, 1, cmd_doctor, true},
      {"demo", "[--live SERVER RENDERER]", "run a player's whole road on a built-in recording, no network",
       "Replays a recording made with a media server and a renderer: discover, ls,\n"
       "tree, a paged folder, cast, play, status and stop, with the output a real\n"
       "network gives.  Needs no network and no setup.  With --live, the same road\n"
       "on the devices named (with --record FILE, that is how the built-in\n"
       "recording was made).",
       {{"--live", false}}, 0, 2, cmd_demo, false},
      {"replay", "FILE [COMMAND ARGS...]", "rerun a command against a recording",
       "Answers every HTTP exchange from FILE (made with --record FILE) and adds\n"
       "the devices recorded there, so the command sees what the recorded devices\n"
       "said.  Without COMMAND the recorded command runs again.  Nothing is sent\n"
       "to the network.", {}, 1, 1000, cmd_replay, false},
      {"ssdp", "FILE", "parse one SSDP datagram and print its JSON", "", {}, 1, 1, cmd_files, false},
      {"desc", "FILE [LOCATION]", "parse a device description and print its JSON", "", {}, 1, 2, cmd_files, false},
      {"didl", "FILE", "parse a DIDL-Lite text and print the item list JSON", "", {}, 1, 1, cmd_files, false},
      {"resolve", "BASE REF", "resolve a URL reference against a base URL", "", {}, 2, 2, cmd_files, false},
  };
  return c;
}

// The match is exact, with letter case and without abbreviations. The pointer leads into the
// static table, so the caller must not free it; null means that there is no such command.
const Command *command_named(const std::string &name) {
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

void print_command_help(const Command &c) {
  // The full stop after the summary is added here, so summaries in the table are written without
  // one. The texts are passed as arguments and not as the format, so a '%' in them would print as
  // it stands.
  printf("usage: lqdmc [OPTIONS] %s %s\n\n%s.\n", c.name, c.usage, c.summary);
  // Commands with an empty help text, such as play and pause, show just the usage and summary,
  // without a blank paragraph.
  if (*c.help) printf("\n%s\n", c.help);
  if (c.network)
    printf("\nSERVER, RENDERER or DEVICE is a UDN, a friendly name (any letter case, or a\n"
             "prefix only one device has) or a description URL (http://HOST:PORT/desc.xml).\n");
}

// Walks the words once, left to right, so options and positional arguments may be mixed in any
// order: "ls -l NAS 0" and "ls NAS 0 -l" give the same Args. `words` starts after the command's
// name. The function returns only for a valid line; help and every error end the program.
Args parse_args(const Command &c, const std::vector<std::string> &words) {
  Args a;
  a.cmd = c.name;
  bool only_pos = false;
  for (size_t i = 0; i < words.size(); i++) {
    std::string w = words[i];
    // Help is answered as soon as it is reached, before the arguments are counted, so "cast
    // --help" works without a renderer. An error in an earlier word still comes first.
    if (!only_pos && (w == "--help" || w == "-h")) {
      print_command_help(c);
      exit(EXIT_OK);
    }
    // Only the first "--" is dropped; everything after it is positional, so a file named "-x" can
    // be given as "-- -x", and a second "--" is an argument itself.
    if (!only_pos && w == "--") {
      only_pos = true;
      continue;
    }
    // A leading '-' starts an option, except for a number or a JSON text.
    bool option = !only_pos && w.size() > 1 && w[0] == '-' && !isdigit((unsigned char)w[1]);
    if (!option) {
      a.pos.push_back(w);
      continue;
    }
    std::string name = w, value;
    size_t eq = w.find('=');
    // Splits at the first '=', so later ones stay in the value: "--title=a=b" gives the name
    // "--title" and the value "a=b". Positional words never get here, so a URL with '=' in its
    // query stays whole.
    if (eq != std::string::npos) name = w.substr(0, eq), value = w.substr(eq + 1);
    const OptionSpec *known = nullptr;
    // The whole name must match, so long options cannot be shortened and single-letter ones cannot
    // be run together.
    for (const OptionSpec &o : c.options)
      if (name == o.name) known = &o;
    if (!known) fail_usage(c.name, "unknown option " + name);
    // Tests for the '=' and not for an empty value, so "--title=" is accepted as an empty title
    // and does not swallow the next word.
    if (known->takes_value && eq == std::string::npos) {
      if (i + 1 >= words.size()) fail_usage(c.name, name + " needs a value");
      // Advancing i keeps the value from being read again as a word of its own. It is taken as it
      // stands, even with a leading '-', which a descending sort such as "--sort -dc:title" needs.
      value = words[++i];
    } else if (!known->takes_value && eq != std::string::npos) {
      fail_usage(c.name, name + " takes no value");
    }
    // An option given twice keeps its last value. A flag is stored with an empty value, so
    // commands must ask has() for it, as get() returns "" for an absent flag as well.
    a.opts[name] = value;
  }
  // The count can be checked only now, since positional words may follow the last option. "show
  // NAS" has one where two are needed and fails with "missing arguments: show SERVER OBJECT_ID".
  if (a.pos.size() < c.min_pos || a.pos.size() > c.max_pos)
    fail_usage(c.name, a.pos.size() < c.min_pos ? "missing arguments: " + std::string(c.name) + " " + c.usage
                                                : "too many arguments");
  return a;
}
