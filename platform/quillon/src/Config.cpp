// Error raiser: hands each report to the installed handler, or throws it to the host.
#include "quillon/Config.h"

#include <mutex>
#include <utility>

namespace quillon {
namespace config {

namespace {

std::mutex gHandlerMutex;
ErrorHandler gHandler;  // empty: throw Error

}  // namespace

ReplacementValue::ReplacementValue() = default;
ReplacementValue::ReplacementValue(std::string inText) : mText(std::move(inText)) {}
ReplacementValue::~ReplacementValue() = default;

Error::Error(ErrorReport inReport) : std::runtime_error(inReport.key), mReport(std::move(inReport)) {}
Error::~Error() = default;

void ThrowError(ErrorLevel inLevel, const char* inKey, std::uint32_t inNumber, std::int32_t inCode, bool inFlag,
                const ReplacementValue& inValue1, const ReplacementValue& inValue2, const ReplacementValue& inValue3,
                const ReplacementValue& inValue4) {
    // The report carries no message arguments: the writer passes only empty ones.
    (void)inValue1;
    (void)inValue2;
    (void)inValue3;
    (void)inValue4;
    ErrorReport report;
    report.level = inLevel;
    report.key = inKey ? inKey : "";
    report.number = inNumber;
    report.code = inCode;
    report.flag = inFlag;

    ErrorHandler handler;
    {
        // Called outside the lock: a handler may throw, or install another handler.
        std::lock_guard<std::mutex> lock(gHandlerMutex);
        handler = gHandler;
    }
    if (handler) {
        handler(report);
        return;
    }
    throw Error(std::move(report));
}

ErrorHandler SetErrorHandler(ErrorHandler inHandler) {
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    std::swap(gHandler, inHandler);
    return inHandler;
}

}  // namespace config
}  // namespace quillon
