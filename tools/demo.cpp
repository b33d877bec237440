#include "commands.h"
#include "output.h"

int cmd_demo(const Args &) { fail("demo: not written yet"); }
