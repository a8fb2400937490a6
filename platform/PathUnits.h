// The host's UTF-16 path as the NUL-terminated units the file API takes.
#pragma once

#include "platform/FileApi.h"
#include "quillon/String.h"

namespace AVIWriter {

// Null when the path is empty or holds a NUL unit: the API would silently open a shorter name.
inline const WCHAR* PathUnits(const quillon::UTF16String& inPath) {
    if (inPath.empty() || inPath.find(static_cast<unsigned short>(0)) != quillon::UTF16String::npos) return nullptr;
    return reinterpret_cast<const WCHAR*>(inPath.c_str());
}

}  // namespace AVIWriter
