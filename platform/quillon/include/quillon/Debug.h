// Contract hook of the core library: what a failed contract shows, and whether a debugger listens.
#pragma once

#include <cstdint>
#include <functional>

#include "quillon/Export.h"

namespace quillon {
namespace debug {

// Reports a failed contract. Returns true when the caller should break into an attached debugger.
// By default prints one line (expression, file, line) to standard error and returns false.
QUILLON_API bool BreakAfterContractDialog(const char* inExpression, const char* inFile, std::int32_t inLine);

// True when a debugger (a tracer) is attached to this process.
QUILLON_API bool IsDebuggerAttached();

// Replaces what BreakAfterContractDialog does; an empty function restores the default. Returns the previous one.
using ContractDialog = std::function<bool(const char* inExpression, const char* inFile, std::int32_t inLine)>;
QUILLON_API ContractDialog SetContractDialog(ContractDialog inDialog);

}  // namespace debug
}  // namespace quillon
