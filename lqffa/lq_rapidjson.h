// The RapidJSON headers the library uses, in one place.  RapidJSON 1.1 adds
// an offset to a null pointer on its stacks' first push, which UBSan
// reports; sanitizer builds leave its headers uninstrumented through
// scripts/sanitize-ignorelist.txt rather than by changing any code here.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
