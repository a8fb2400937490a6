// The fault seam of the writer's file API: counts writes and positionings and fails the chosen ones.
#include "platform/FileApi.h"

namespace FileFaults {
namespace {
// The writer is single-threaded; plain counters keep the unarmed cost to an increment and two compares.
std::uint64_t gCalls = 0;
std::uint64_t gFailAt = 0;    // 0: disarmed
bool gFailOnwards = false;    // every call from gFailAt on fails
CallHook gHook = nullptr;
void* gHookContext = nullptr;
}  // namespace

void FailCall(std::uint64_t inCallNumber) {
    gCalls = 0;
    gFailAt = inCallNumber;
    gFailOnwards = false;
}

void FailFrom(std::uint64_t inCallNumber) {
    FailCall(inCallNumber);
    gFailOnwards = inCallNumber != 0;
}

void SetCallHook(CallHook inHook, void* inContext) {
    gHook = inHook;
    gHookContext = inContext;
}

std::uint64_t CallCount() { return gCalls; }

void Reset() {
    FailCall(0);
    SetCallHook(nullptr, nullptr);
}

bool ShouldFail() {
    ++gCalls;
    if (gHook != nullptr) gHook(gCalls, gHookContext);
    return gFailAt != 0 && (gCalls == gFailAt || (gFailOnwards && gCalls > gFailAt));
}

}  // namespace FileFaults
