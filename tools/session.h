// One run of the program: the settings given to the library, which
// transport answers, and replays of recordings.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Applies one library setting (value NULL restores the default); a rejected
// one is a usage failure.  Remembered for a recording.
void session_setting(const std::string &key, const std::string *value);
// The settings applied so far, as key and value ("" restores the default).
std::vector<std::pair<std::string, std::string>> session_settings();

// The command the run carries out (what a recording names).
void session_set_command(const std::vector<std::string> &words);
std::vector<std::string> session_command();

// Makes sure a transport is installed: libcurl, unless a replay installed
// its own.
void session_network();

// Replays the recording text (read from source, for messages): installs its
// transport, its settings and its devices, then runs words (or the recorded
// command when words is empty).  Returns the exit status.
int session_replay(const std::string &text, const std::string &source, std::vector<std::string> words);

// The whole file as text; failure ends the program.
std::string read_file(const std::string &path);
