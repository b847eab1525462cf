// The journal of results and the tables built from it.
#pragma once

#include "scan/core/Files.h"
#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/rebuild/Rebuild.h"
#include "scan/tables/Tables.h"
