// What the zne-host tests share, by concern: JSON-lines parsing, register images, a temporary
// directory, the built program run with bounded waits, and fake units on loopback and a pty.
#pragma once

#include "jsonl_support.h"
#include "process_support.h"
#include "registers_support.h"
#include "temp_dir_support.h"
#include "units_support.h"

// What the tests including this header have had from it before it was split.
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <fstream>

#include <json/writer.h>
