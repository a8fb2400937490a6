// The fault seam of the writer's file API: counts writes and positionings and fails the chosen ones.
#include "platform/FileApi.h"

namespace FileFaults {
namespace {
// Per thread: two recordings on two threads each count and fail their own calls, and the unarmed cost
// stays an increment and two compares.
thread_local std::uint64_t tCalls = 0;
thread_local std::uint64_t tFailAt = 0;     // 0: disarmed
thread_local std::uint64_t tFailCount = 0;  // calls failing from tFailAt on
thread_local std::uint32_t tPartialBytes = 0;
thread_local CallHook tHook = nullptr;
thread_local void* tHookContext = nullptr;
constexpr std::uint64_t kForever = ~0ull;
}  // namespace

void FailCalls(std::uint64_t inCallNumber, std::uint64_t inCount, std::uint32_t inPartialBytes) {
    tCalls = 0;
    tFailAt = inCount == 0 ? 0 : inCallNumber;
    tFailCount = inCount;
    tPartialBytes = inPartialBytes;
}

void FailCall(std::uint64_t inCallNumber) { FailCalls(inCallNumber, 1, 0); }

void FailFrom(std::uint64_t inCallNumber) { FailCalls(inCallNumber, kForever, 0); }

void SetCallHook(CallHook inHook, void* inContext) {
    tHook = inHook;
    tHookContext = inContext;
}

std::uint64_t CallCount() { return tCalls; }

void Reset() {
    FailCall(0);
    SetCallHook(nullptr, nullptr);
}

bool ShouldFail() {
    ++tCalls;
    if (tHook != nullptr) tHook(tCalls, tHookContext);
    return tFailAt != 0 && tCalls >= tFailAt && tCalls - tFailAt < tFailCount;
}

std::uint32_t PartialBytes() { return tPartialBytes; }

}  // namespace FileFaults
