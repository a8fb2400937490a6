// Frame dimensions as the host passes them: width, then height.
#pragma once

#include "Kiln/Types.h"

namespace Kiln {

struct CSize {
    SInt32 width = 0;
    SInt32 height = 0;
};

template <class T>
class ParamDimension;

template <>
class ParamDimension<CSize> {
public:
    ParamDimension() = default;
    ParamDimension(SInt32 inWidth, SInt32 inHeight) : mValue{inWidth, inHeight} {}

    SInt32 Width() const { return mValue.width; }
    SInt32 Height() const { return mValue.height; }
    const CSize& Value() const { return mValue; }

private:
    CSize mValue;
};

}  // namespace Kiln
