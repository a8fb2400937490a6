// Error raiser of the core library.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "quillon/Export.h"

namespace quillon {
namespace config {

enum ErrorLevel : std::int32_t {
    kErrorLevelError = 0,
    kErrorLevelWarning = 1,
    kErrorLevelInfo = 2,
};

// A message argument; default-constructed it is empty.
class QUILLON_API ReplacementValue {
public:
    ReplacementValue();
    explicit ReplacementValue(std::string inText);
    ~ReplacementValue();
    const std::string& Text() const { return mText; }

private:
    std::string mText;
};

// What one ThrowError call carried.
struct ErrorReport {
    ErrorLevel level = kErrorLevelError;
    std::string key;
    std::uint32_t number = 0;
    std::int32_t code = 0;
    bool flag = false;
};

// The exception the default raiser throws; it passes through callers to the host.
class QUILLON_API Error : public std::runtime_error {
public:
    explicit Error(ErrorReport inReport);
    ~Error() override;
    const ErrorReport& Report() const { return mReport; }

private:
    ErrorReport mReport;
};

// Reports an error. The default handler throws Error; an installed handler may return instead.
QUILLON_API void ThrowError(ErrorLevel inLevel, const char* inKey, std::uint32_t inNumber, std::int32_t inCode,
                            bool inFlag, const ReplacementValue& inValue1, const ReplacementValue& inValue2,
                            const ReplacementValue& inValue3, const ReplacementValue& inValue4);

// Replaces the raiser's behaviour; an empty function restores the throwing default. Returns the previous one.
using ErrorHandler = std::function<void(const ErrorReport&)>;
QUILLON_API ErrorHandler SetErrorHandler(ErrorHandler inHandler);

}  // namespace config
}  // namespace quillon
