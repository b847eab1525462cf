// Process-wide non-finite constants, set once before the model is built.
#pragma once

namespace qv {

extern double rtInf;
extern double rtMinusInf;
extern double rtNaN;

// rtNaN gets the quiet NaN with the sign clear and every other bit set.
void InitNonFinite();

}  // namespace qv
