/*
 * Holds three shared doubles that read as plain 0.0 until InitNonFinite assigns them, so readers
 * must come after it.
 */
#include "block/NonFinite.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace qv {

double rtInf = 0.0;
double rtMinusInf = 0.0;
double rtNaN = 0.0;

void InitNonFinite() {
    rtInf = std::numeric_limits<double>::infinity();
    rtMinusInf = -std::numeric_limits<double>::infinity();
    rtNaN = std::bit_cast<double>(uint64_t{0x7FFFFFFFFFFFFFFF});
}

}  // namespace qv
