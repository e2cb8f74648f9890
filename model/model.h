// The controller model: its run-time record, storage and entry points.
//
// This is the contract between the model and the host interface layer. All
// data is static, one model per loaded library, zero (or its static initial
// value) at load. The entry points take no record argument: they work on the
// one static ModelRecord.
#ifndef KVO_MODEL_MODEL_H
#define KVO_MODEL_MODEL_H

#include <cstdint>

// Scalar types of the model's data type table. The sizes are those of the
// 32-bit target and hold on every target this library builds for.
#ifndef KVO_GSI_SCALAR_TYPES
#define KVO_GSI_SCALAR_TYPES
typedef double real_T;
typedef int32_t int_T;
#endif
typedef float real32_T;
typedef int8_t int8_T;
typedef uint8_t uint8_T;
typedef int16_t int16_T;
typedef uint16_t uint16_T;
typedef int32_t int32_T;
typedef uint32_t uint32_T;
typedef uint8_t boolean_T;

static_assert(sizeof(real_T) == 8 && sizeof(int_T) == 4 && sizeof(real32_T) == 4 && sizeof(boolean_T) == 1);

// ---------------------------------------------------------------------------
// Sizes fixed by the model.
constexpr int_T kNumInputs = 4;
constexpr int_T kNumOutputs = 1;
constexpr int_T kNumStates = 1;
constexpr int_T kNumBlockSignals = 1;
constexpr int_T kNumParameters = 2;
constexpr int_T kNumSampleRates = 2;
constexpr int_T kNumDataTypes = 14;

// ---------------------------------------------------------------------------
// Storage vectors.
extern real_T ModelInputs[kNumInputs];
extern real_T ModelOutputs[kNumOutputs];
extern real_T ContinuousStates[kNumStates];
extern real_T StateDerivatives[kNumStates];
extern real_T BlockSignals[kNumBlockSignals];
extern real_T ModelParameters[kNumParameters];  // [0] c_damping, [1] k_stiffness

// Names of ModelParameters; the third entry has no parameter behind it.
constexpr int_T kNumParameterNames = 3;
extern const char* const parameterNames[kNumParameterNames];

// ---------------------------------------------------------------------------
// Self-description: carried in the record, read by nothing in the library.
extern const char* const DataTypeNames[kNumDataTypes];
extern const int_T DataTypeSizes[kNumDataTypes];

struct RegionEntry {
    real_T* base;  // first element of the region
    int_T attribute0;
    int_T attribute1;
    int_T elementCount;
};

struct RegionList {
    int_T regionCount;
    const RegionEntry* regions;
};

struct StorageMap {
    int_T typeCount;
    const int_T* typeSizes;
    const char* const* typeNames;
    const RegionList* signalRegions;
    const RegionList* parameterRegions;
    const void* reserved0;
    const void* reserved1;
    const void* reserved2;
    const void* reserved3;
};

struct OutputSignalDescription {
    int_T signalCount;
    real_T* const* signals;      // one entry: ModelOutputs
    const int_T* signalWidths;   // one entry each, all 1
    const int_T* signalDimensions;
    const int_T* signalDimensionCounts;
    const char* const* blockPaths;
    const char* const* signalLabels;  // no labels: static empty entries
};

struct LoggingDescription {
    real_T* const* outputData;  // one entry: ModelOutputs
    int_T outputDataCount;
    const char* namePrefix;
    const char* timeName;
    const char* outputName;
    const OutputSignalDescription* outputSignals;
    int_T decimation;               // log every major step
    const boolean_T* stateFlags;    // static zero bytes nothing writes
    const char* stateName;
    const char* finalStateName;
};

extern const RegionList SignalRegions;
extern const RegionList ParameterRegions;
extern const OutputSignalDescription OutputSignals;
extern StorageMap ModelStorageMap;
extern LoggingDescription ModelLogging;

// ---------------------------------------------------------------------------
// Timing: task times, sample-hit flags and step flags.
struct TimingBlock {
    real_T* taskTime;   // one per rate; [0] is the model time
    int_T* sampleHit;   // one per rate
    real_T startTime;
    real_T finalTime;
    int_T majorTimeStep;
    int_T stopRequested;
    real_T stepSizeA;
    real_T stepSizeB;
    LoggingDescription* logging;
    real_T* blockSignals;
    real_T* parameters;
    StorageMap* storageMap;
    int_T timingOption;
};

// Fifteen counts, written by InitializeSizes.
struct SizingBlock {
    int_T continuousStateCount;
    int_T unnamed1;
    int_T outputCount;
    int_T inputCount;
    int_T unnamed4;
    int_T sizeA;
    int_T sampleTimeCount;
    int_T unnamed7;
    int_T unnamed8;
    int_T unnamed9;
    int_T unnamed10;
    int_T sizeB;
    int_T unnamed12;
    int_T sizeC;  // element count of BlockSignals
    int_T sizeD;  // element count of ModelParameters
};
static_assert(sizeof(SizingBlock) == 15 * sizeof(int_T));

struct ModelRecord {
    const char* modelName;
    const char* modelPath;
    ModelRecord* root;
    SizingBlock sizes;
    uint32_T structureChecksum[4];
    uint32_T layoutWord;
    real_T* inputs;
    real_T* outputs;
    real_T* states;
    real_T* derivatives;  // null until GSI_Initialize wires it
    TimingBlock* timing;
    real_T* period;
    real_T* offset;
    int_T* taskId;
};

constexpr uint32_T kLayoutWord = 0x004F5965u;

extern ModelRecord Model;
extern TimingBlock Timing;
extern real_T TaskTimes[kNumSampleRates];
extern int_T SampleHits[kNumSampleRates];
// The SampleTimeTable: three parallel arrays indexed by rate.
extern real_T SamplePeriods[kNumSampleRates];
extern real_T SampleOffsets[kNumSampleRates];
extern int_T SampleTaskIds[kNumSampleRates];

// The model handle: model-side code reaches the record only through it.
extern ModelRecord* const ModelHandle;

// ---------------------------------------------------------------------------
// Registration and start.
ModelRecord* RegisterModel();
void InitializeSizes();
void InitializeSampleTimes();
void InitializeConditions();
void StartModel();

// Equations.
void ComputeOutputs(int_T tid);
void UpdateDiscrete(int_T tid);
void ComputeDerivatives();
void TerminateModel();

// ---------------------------------------------------------------------------
// Non-finite constants and their predicates.
extern real_T InfValue;
extern real_T MinusInfValue;
extern real_T NaNValue;
extern real32_T InfValueF;
extern real32_T MinusInfValueF;
extern real32_T NaNValueF;

void InitNonFinites(int_T realSize);
boolean_T IsInf(real_T value);
boolean_T IsInfF(real32_T value);
boolean_T IsNaN(real_T value);
boolean_T IsNaNF(real32_T value);

#endif  // KVO_MODEL_MODEL_H
