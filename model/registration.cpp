// The model record, its storage, and the entry points that fill them.
#include <algorithm>
#include <iterator>

#include "model.h"

// Storage vectors: zero at load, but for the parameters' defaults.
real_T ModelInputs[kNumInputs];
real_T ModelOutputs[kNumOutputs];
real_T ContinuousStates[kNumStates];
real_T StateDerivatives[kNumStates];
real_T BlockSignals[kNumBlockSignals];
// Index order matters: ComputeOutputs multiplies [1] by input 1 and [0] by input 3. With these
// defaults, inputs of 0.5 and 2.0 give a force of 0.5 * -8.0 + 2.0 * -0.033 = -4.066.
real_T ModelParameters[kNumParameters] = {-0.033, -8.0};

// The last entry is the text "null", not a null pointer. A loop bounded by kNumParameterNames must
// not index ModelParameters, which is one element shorter.
const char* const parameterNames[kNumParameterNames] = {"c_damping", "k_stiffness", "null"};

ModelRecord Model;
TimingBlock Timing;
real_T TaskTimes[kNumSampleRates];
int_T SampleHits[kNumSampleRates];
real_T SamplePeriods[kNumSampleRates];
real_T SampleOffsets[kNumSampleRates];
int_T SampleTaskIds[kNumSampleRates];

ModelRecord* const ModelHandle = &Model;

// ---------------------------------------------------------------------------
// Self-description.
const char* const DataTypeNames[kNumDataTypes] = {
    "real_T",  "real32_T",   "int8_T",    "uint8_T", "int16_T", "uint16_T",  "int32_T",
    "uint32_T", "boolean_T", "fcn_call_T", "int_T",   "pointer_T", "action_T", "timer_uint32_pair_T"};
// Sizes on the 32-bit target, stored as constants.
const int_T DataTypeSizes[kNumDataTypes] = {8, 4, 1, 1, 2, 2, 4, 4, 1, 8, 4, 4, 8, 8};

namespace {
const RegionEntry kSignalRegionEntries[1] = {{BlockSignals, 0, 0, kNumBlockSignals}};
const RegionEntry kParameterRegionEntries[1] = {{ModelParameters, 0, 0, kNumParameters}};

real_T* const kLoggedOutputs[1] = {ModelOutputs};
// One row each for the widths, dimensions and dimension counts that OutputSignals points to.
const int_T kOneEntryOfOne[3][1] = {{1}, {1}, {1}};
const char* const kBlockPaths[1] = {"kvo_controller/force_zemrik"};
const char* const kSignalLabels[1] = {""};
const boolean_T kZeroFlags[1] = {0};

const char kModelName[] = "kvo_controller";
const char kModelPath[] = "kvo_controller";  // a text of its own with the same contents

// Any fixed four words identify the structure; nothing reads them.
constexpr uint32_T kStructureChecksum[4] = {0x6B766F5Fu, 0x636F6E74u, 0x726F6C6Cu, 0x65720001u};
}  // namespace

const RegionList SignalRegions = {1, kSignalRegionEntries};
const RegionList ParameterRegions = {1, kParameterRegionEntries};
const OutputSignalDescription OutputSignals = {
    1, kLoggedOutputs, kOneEntryOfOne[0], kOneEntryOfOne[1], kOneEntryOfOne[2], kBlockPaths, kSignalLabels};
StorageMap ModelStorageMap;
LoggingDescription ModelLogging;

// ---------------------------------------------------------------------------
ModelRecord* RegisterModel() {
    // The reset also clears the sizes and the derivatives pointer, so InitializeSizes has to run
    // after this function, and derivatives must be wired before ComputeDerivatives writes through
    // it.
    ModelRecord* const m = ModelHandle;
    *m = ModelRecord{};
    Timing = TimingBlock{};
    m->timing = &Timing;

    // Both periods start at 0 and get their values in InitializeSampleTimes. Each rate's task id
    // is its own index, and each hit flag starts set.
    for (int_T i = 0; i < kNumSampleRates; ++i) {
        SamplePeriods[i] = 0.0;
        SampleOffsets[i] = 0.0;
        TaskTimes[i] = 0.0;
        SampleTaskIds[i] = i;
        SampleHits[i] = 1;
    }
    // InitializeSampleTimes writes through these pointers, which are null until this point.
    m->period = SamplePeriods;
    m->offset = SampleOffsets;
    m->taskId = SampleTaskIds;
    m->timing->taskTime = TaskTimes;
    m->timing->sampleHit = SampleHits;
    m->timing->timingOption = 1;

    m->timing->blockSignals = BlockSignals;
    BlockSignals[0] = 0.0;
    m->inputs = ModelInputs;
    std::fill(std::begin(ModelInputs), std::end(ModelInputs), 0.0);
    m->outputs = ModelOutputs;
    ModelOutputs[0] = 0.0;
    // Unlike the inputs, outputs, state and block signal, the parameters are wired without being
    // reset: values changed since load survive another registration.
    m->timing->parameters = ModelParameters;
    m->states = ContinuousStates;
    ContinuousStates[0] = 0.0;

    // Clearing the whole map first leaves its four reserved pointers null.
    ModelStorageMap = StorageMap{};
    m->timing->storageMap = &ModelStorageMap;
    ModelStorageMap.typeCount = kNumDataTypes;
    ModelStorageMap.typeSizes = DataTypeSizes;
    ModelStorageMap.typeNames = DataTypeNames;
    ModelStorageMap.signalRegions = &SignalRegions;
    ModelStorageMap.parameterRegions = &ParameterRegions;

    m->root = m;
    m->layoutWord = kLayoutWord;
    m->modelName = kModelName;
    m->modelPath = kModelPath;
    // From 0.0 to 0.25 at 0.005 a step makes 50 steps.
    m->timing->startTime = 0.0;
    m->timing->finalTime = 0.25;
    m->timing->stepSizeA = 0.005;
    m->timing->stepSizeB = 0.005;

    // ModelLogging is filled field by field with no reset before it, so stateName and
    // finalStateName are left as they were.
    m->timing->logging = &ModelLogging;
    ModelLogging.outputData = kLoggedOutputs;
    ModelLogging.outputDataCount = 1;
    ModelLogging.namePrefix = "rt_";
    ModelLogging.timeName = "tout";
    ModelLogging.outputName = "yout";
    ModelLogging.outputSignals = &OutputSignals;
    ModelLogging.decimation = 1;
    ModelLogging.stateFlags = kZeroFlags;

    for (int i = 0; i < 4; ++i) m->structureChecksum[i] = kStructureChecksum[i];
    return m;
}

// The unnamed counts are not written here and keep the zeros from RegisterModel's reset.
void InitializeSizes() {
    SizingBlock& s = ModelHandle->sizes;
    s.continuousStateCount = kNumStates;
    s.outputCount = kNumOutputs;
    s.inputCount = kNumInputs;
    s.sizeA = 1;
    s.sampleTimeCount = kNumSampleRates;
    s.sizeB = 5;
    s.sizeC = kNumBlockSignals;
    s.sizeD = kNumParameters;
}

void InitializeSampleTimes() {
    ModelHandle->period[0] = 0.0;
    // Equal to both step sizes set in RegisterModel.
    ModelHandle->period[1] = 0.005;
    ModelHandle->offset[0] = 0.0;
    ModelHandle->offset[1] = 0.0;
}

// A zero state makes the first output 0. Under a constant force F the state then settles at F /
// 10000, which ComputeOutputs scales back to F.
void InitializeConditions() { ContinuousStates[0] = 0.0; }

// Only the state is reset; inputs, parameters and the last computed force stay as they are.
void StartModel() { InitializeConditions(); }
