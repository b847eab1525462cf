/*
 * Gathers the model's entry points into one shared static table, in ModelOps member order.
 */
#include "model/DetectorModel.h"

namespace qv {

const ModelOps& DetectorModelOps() {
    static const ModelOps ops{RegisterModel, InitModelSizes, InitModelSampleTimes, ModelStart,
                              ModelOutputs,  ModelUpdate,    ModelTerminate};
    return ops;
}

}  // namespace qv
