// `aviwrite check`'s words: the read layer's report of a file (avi/FileCheck.h) as one paragraph for
// people or one JSON object for scripts; also behind the message of a failed close.
#pragma once

#include <string>

#include "avi/FileCheck.h"

namespace aviwrite {

using AVIWriter::FileReport;

// The report of the regular file at inPath (kUnreadable when it cannot be opened as one).
FileReport CheckFile(const std::string& inPath);
// One paragraph for people, or one JSON object for scripts; repairLine (may be empty) says what repair
// would do with a file that is not whole.
std::string DescribeReport(const std::string& inPath, const FileReport& inReport, const std::string& inRepairLine);
std::string ReportJson(const std::string& inPath, const FileReport& inReport, const std::string& inRepairJson);

// A JSON string literal.
std::string JsonString(const std::string& inText);

}  // namespace aviwrite
