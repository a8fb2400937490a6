// Repair as `aviwrite repair` and `aviwrite check` run it, for every host of the read layer that links the
// internal library (aviwrite-repair, the Python module's file tools).
#pragma once

#include <string>

#include "avi/Recovery.h"

namespace aviwrite {

// Repairs inPath in place (inDryRun: only reports). A file is complete exactly when check calls it whole,
// and left as it is when check finds readers play it through its header and indexes.
AVIWriter::RepairResult Repair(const std::string& inPath, bool inDryRun);

// Why repair refused a file, in words, the record's fault named.
std::string RefusalText(const AVIWriter::RepairResult& inResult);

}  // namespace aviwrite
