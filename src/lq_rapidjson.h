// RapidJSON, included with UndefinedBehaviorSanitizer's pointer-overflow
// check turned off for its own functions.  The installed RapidJSON (1.1)
// compares "stack top + size" against the stack end before its stack is
// first allocated, i.e. it adds an offset to a null pointer.  That is
// harmless in practice, but it stops every sanitizer run that parses JSON;
// the check stays on for everything else.  Include this instead of the
// rapidjson headers.
#pragma once

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
