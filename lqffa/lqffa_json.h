// RapidJSON for the folder-access library.  Its 1.1 stacks compare a null
// pointer plus an offset before their first allocation; that is harmless on
// every target but trips clang's pointer-overflow check, so the check is
// switched off for RapidJSON's own functions only.
#pragma once

// The standard headers RapidJSON pulls in come first, so that the attribute
// below reaches RapidJSON's functions and nothing else.
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <inttypes.h>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
