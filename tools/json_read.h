// Every JSON text the program reads (its device cache, recordings, the
// library's and the handler's answers, an entry typed on the command line)
// goes through json_parse: parsed without recursion, and no deeper than
// JSON_MAX_DEPTH, so a hostile file costs neither the stack nor more than
// its own size.
#pragma once

#include <string>

#include "rapidjson/document.h"

// The deepest text the program reads: its files and the library's texts
// nest four levels at most; 64 leaves room and keeps every later walk of a
// document (writing an entry back out, say) short.
constexpr int JSON_MAX_DEPTH = 64;

// Parses text into d.  False when it is not JSON, or nests deeper than
// JSON_MAX_DEPTH; then err (when given) says why and at which byte.
// validate_utf8 refuses strings that are not UTF-8.
bool json_parse(rapidjson::Document &d, const std::string &text, std::string *err = nullptr,
                bool validate_utf8 = false);
