// The journal of results and the tables built from it.
#pragma once

#include "scan/Files.h"
#include "scan/ResultFile.h"
#include "scan/Tables.h"
