/* The FMI 3.0 functions an FMU exports, by their undecorated names: all of
 * them, whatever the interfaces the FMU declares. KVO_FMI3_FOR_EACH_FUNCTION
 * lists them for the wrapper and for the tests that check exports. */
#ifndef fmi3Functions_h
#define fmi3Functions_h

#include "fmi3FunctionTypes.h"

/* The text an importer compares to tell this interface from FMI 2.0, whose header defines "2.0". */
#define fmi3Version "3.0"

#if defined(_WIN32)
/* Exports the name from the DLL, so that no separate module definition file has to repeat the
   list. */
#  define FMI3_Export __declspec(dllexport)
#else
/* Overrides a hidden default visibility for the FMI functions alone, which leaves the library's
   other symbols as the build sets them. */
#  define FMI3_Export __attribute__((visibility("default")))
#endif

/* The typed getters and setters: Get##T and Set##T for each value type. */
#define KVO_FMI3_FOR_EACH_VALUE_TYPE(X) \
    X(Float32) X(Float64) X(Int8) X(UInt8) X(Int16) X(UInt16) X(Int32) X(UInt32) X(Int64) X(UInt64) X(Boolean) X(String)

/* Names the typed getters and setters one by one, so a new value type must be entered here as well
   as in the value type list. Binary and Clock appear only here: their functions take other
   arguments, with sizes for Binary and no value count for Clock, and do not fit code generated for
   each value type. */
#define KVO_FMI3_FOR_EACH_FUNCTION(X)                                                                              \
    X(GetVersion) X(SetDebugLogging) X(InstantiateModelExchange) X(InstantiateCoSimulation)                         \
    X(InstantiateScheduledExecution) X(FreeInstance) X(EnterInitializationMode) X(ExitInitializationMode)           \
    X(EnterEventMode) X(Terminate) X(Reset)                                                                         \
    X(GetFloat32) X(GetFloat64) X(GetInt8) X(GetUInt8) X(GetInt16) X(GetUInt16) X(GetInt32) X(GetUInt32)           \
    X(GetInt64) X(GetUInt64) X(GetBoolean) X(GetString) X(GetBinary) X(GetClock)                                    \
    X(SetFloat32) X(SetFloat64) X(SetInt8) X(SetUInt8) X(SetInt16) X(SetUInt16) X(SetInt32) X(SetUInt32)           \
    X(SetInt64) X(SetUInt64) X(SetBoolean) X(SetString) X(SetBinary) X(SetClock)                                    \
    X(GetNumberOfVariableDependencies) X(GetVariableDependencies) X(GetFMUState) X(SetFMUState) X(FreeFMUState)     \
    X(SerializedFMUStateSize) X(SerializeFMUState) X(DeserializeFMUState) X(GetDirectionalDerivative)               \
    X(GetAdjointDerivative) X(EnterConfigurationMode) X(ExitConfigurationMode) X(GetIntervalDecimal)                \
    X(GetIntervalFraction) X(GetShiftDecimal) X(GetShiftFraction) X(SetIntervalDecimal) X(SetIntervalFraction)      \
    X(SetShiftDecimal) X(SetShiftFraction) X(EvaluateDiscreteStates) X(UpdateDiscreteStates)                        \
    X(EnterContinuousTimeMode) X(CompletedIntegratorStep) X(SetTime) X(SetContinuousStates)                         \
    X(GetContinuousStateDerivatives) X(GetEventIndicators) X(GetContinuousStates) X(GetNominalsOfContinuousStates)  \
    X(GetNumberOfEventIndicators) X(GetNumberOfContinuousStates) X(EnterStepMode) X(GetOutputDerivatives)           \
    X(DoStep) X(ActivateModelPartition)

#ifdef __cplusplus
extern "C" {
#endif

/* For Reset this gives "FMI3_Export fmi3ResetTYPE fmi3Reset;". The declaration takes its signature
   from the typedef, so the two cannot drift apart. */
#define KVO_FMI3_DECLARE(name) FMI3_Export fmi3##name##TYPE fmi3##name;
/* Declares every listed function inside extern "C", which keeps C++ name mangling off the exported
   names. */
KVO_FMI3_FOR_EACH_FUNCTION(KVO_FMI3_DECLARE)
#undef KVO_FMI3_DECLARE

#ifdef __cplusplus
}
#endif

#endif /* fmi3Functions_h */
