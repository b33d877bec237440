#include "commands.h"
#include "output.h"

int cmd_doctor(const Args &) { fail("doctor: not written yet"); }
