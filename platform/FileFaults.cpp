// The fault seam of the writer's file API: counts writes, positionings, flushes and allocations, fails
// the chosen ones, and tells a test's journal what reached the file.
#include "platform/FileApi.h"

namespace FileFaults {
namespace {
// Per thread: two recordings on two threads each count and fail their own calls, and the unarmed cost
// stays an increment and two compares.
thread_local std::uint64_t tCalls = 0;
thread_local std::uint64_t tFailAt = 0;     // 0: disarmed
thread_local std::uint64_t tFailCount = 0;  // calls failing from tFailAt on
thread_local std::uint32_t tPartialBytes = 0;
thread_local std::uint64_t tShortAt = 0;  // 0: no call comes back short
thread_local std::uint32_t tShortBytes = 0;
thread_local CallHook tHook = nullptr;
thread_local void* tHookContext = nullptr;
thread_local Journal* tJournal = nullptr;
thread_local bool tRefuseAllocation = false;
thread_local bool tRefuseWriteInFlight = false;
thread_local RingFault tRingFault = RingFault::kNone;
thread_local bool tRefuseHelperThread = false;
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

void ShortenCall(std::uint64_t inCallNumber, std::uint32_t inBytes) {
    tCalls = 0;
    tShortAt = inBytes == 0 ? 0 : inCallNumber;
    tShortBytes = inBytes;
}

void SetCallHook(CallHook inHook, void* inContext) {
    tHook = inHook;
    tHookContext = inContext;
}

std::uint64_t CallCount() { return tCalls; }

void SetJournal(Journal* inJournal) { tJournal = inJournal; }

Journal* CurrentJournal() { return tJournal; }

void RefuseAllocation(bool inRefuse) { tRefuseAllocation = inRefuse; }

bool AllocationRefused() { return tRefuseAllocation; }

void RefuseWriteInFlight(bool inRefuse) { tRefuseWriteInFlight = inRefuse; }

bool WriteInFlightRefused() { return tRefuseWriteInFlight; }

void FailRing(RingFault inFault) { tRingFault = inFault; }

RingFault RingFailure() { return tRingFault; }

void RefuseHelperThread(bool inRefuse) { tRefuseHelperThread = inRefuse; }

bool HelperThreadRefused() { return tRefuseHelperThread; }

void Reset() {
    FailCall(0);
    ShortenCall(0, 0);
    SetCallHook(nullptr, nullptr);
    SetJournal(nullptr);
    RefuseAllocation(false);
    RefuseWriteInFlight(false);
    FailRing(RingFault::kNone);
    RefuseHelperThread(false);
}

bool ShouldFail() {
    ++tCalls;
    if (tHook != nullptr) tHook(tCalls, tHookContext);
    return tFailAt != 0 && tCalls >= tFailAt && tCalls - tFailAt < tFailCount;
}

std::uint32_t PartialBytes() { return tPartialBytes; }

std::uint32_t ShortBytes() { return tShortAt != 0 && tCalls == tShortAt ? tShortBytes : 0; }

}  // namespace FileFaults
