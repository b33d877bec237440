// lqdmc demo: a player's whole road (find, browse, cast, steer) on a
// recording built into the program, so that it runs with no network and no
// setup; with --live SERVER RENDERER the same road on real devices (and
// with --record, that is how the built-in recording is made).
#include <stdio.h>

#include <string>
#include <vector>

#include "commands.h"
#include "devices.h"
#include "lib.h"
#include "output.h"
#include "session.h"

namespace {

#include "demo_recording.inc"  // DEMO_RECORDING: a recording as --record writes it

// The word as a shell would need it.
std::string shell_word(const std::string &w) {
  if (!w.empty() && w.find_first_of(" \t'\"$&|;<>()*?!#`\\") == std::string::npos) return w;
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void step(const std::vector<std::string> &words, const char *why) {
  fflush(stdout);
  if (!g_opt.json) {
    std::string line = "\n# " + std::string(why) + "\n$ lqdmc";
    for (const std::string &w : words) line += " " + shell_word(w);
    printf("%s\n", line.c_str());
  }
  run_command(words);
}

// A name the prefix rule finds: the first word, when no other device of
// the kind starts the same way.
std::string short_name(const Dev &d) {
  std::string first = d.name.substr(0, d.name.find(' '));
  int same = 0;
  for (const Dev &o : devices_known())
    if (o.kind == d.kind && o.name.compare(0, first.size(), first) == 0) same++;
  return same == 1 && !first.empty() ? first : d.name;
}

Dev only_one(int kind) {
  for (const Dev &d : devices_known())
    if (d.kind == kind) return d;
  fail(std::string("the demo recording has no ") + kind_word(kind));
}

}  // namespace

int cmd_demo(const Args &a) {
  Dev server, renderer;
  if (a.has("--live")) {
    if (a.pos.size() != 2) fail_usage("demo", "--live needs SERVER and RENDERER");
    // The road's "discover" lists the two devices named; the demo never
    // searches the network itself.
    g_opt.no_search = true;
    session_network();
    server = device_resolve(a.pos[0], KIND_SERVER, "demo");
    renderer = device_resolve(a.pos[1], KIND_RENDERER, "demo");
  } else {
    if (!a.pos.empty()) fail_usage("demo", "SERVER and RENDERER go with --live");
    if (!g_opt.replay) {
      // Not a replay of a replay: the built-in recording answers.
      return session_replay(std::string((const char *)DEMO_RECORDING, sizeof DEMO_RECORDING - 1),
                            "the demo recording", {"demo"});
    }
    server = only_one(KIND_SERVER);
    renderer = only_one(KIND_RENDERER);
  }
  if (!g_opt.json && !a.has("--live"))
    printf("A media server and a renderer, as recorded with `lqdmc --record`: every\n"
           "answer below comes from the recording built into lqdmc, through the same\n"
           "library calls a real network takes.\n");
  std::string nas = server.name, tv = short_name(renderer);
  step({"discover"}, "find media servers and renderers");
  step({"ls", nas}, "list the server's root folder");
  std::vector<Item> root = items_now();
  // The folders of the road: the first with sub-folders for the tree, the
  // largest for paging, the first holding video for casting.
  std::string tree_id, big_id, video_id;
  int big = 0;
  for (const Item &it : root) {
    if (!it.folder) continue;
    if (tree_id.empty()) tree_id = it.id;
    if (it.childcount > big) big = it.childcount, big_id = it.id;
    if (video_id.empty() && it.title.find("Video") != std::string::npos) video_id = it.id;
  }
  if (!tree_id.empty()) step({"tree", nas, tree_id}, "a folder's tree");
  if (!big_id.empty() && big_id != tree_id) step({"ls", nas, big_id}, "a folder that takes several pages");
  std::string url;
  if (!video_id.empty()) {
    step({"ls", "-l", nas, video_id}, "a folder with its resource URLs");
    for (const Item &it : items_now())
      if (!it.folder && !it.url.empty()) {
        url = it.url;
        break;
      }
  }
  if (url.empty()) fail("the demo found nothing to cast");
  step({"cast", tv, url, "--no-play"}, "hand the renderer a URL");
  step({"play", tv}, "start playback");
  step({"status", tv}, "what the renderer says");
  step({"stop", tv}, "stop playback");
  return EXIT_OK;
}
