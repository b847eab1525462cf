#include "scan/run/ScanOptions.h"

namespace qv::scan {

ResultOptions OptionsFor(const ScanOptions& o, const std::string& zone) {
    return ResultOptions{zone, o.channel, o.timestamps};
}

}  // namespace qv::scan
