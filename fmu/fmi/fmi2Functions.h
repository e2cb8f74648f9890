/* The FMI 2.0 functions an FMU exports, by their undecorated names.
 * KVO_FMI2_FOR_EACH_FUNCTION lists them (common, Model Exchange,
 * Co-Simulation) for the wrapper and for the tests that check exports. */
#ifndef fmi2Functions_h
#define fmi2Functions_h

#include "fmi2FunctionTypes.h"

/* Returned as is by fmi2GetVersion, so an importer reads exactly this text. */
#define fmi2Version "2.0"

#if defined(_WIN32)
/* Puts the function in the DLL's export table, where an importer looks it up by name at run time. */
#  define FMI2_Export __declspec(dllexport)
#else
/* Keeps the symbol visible even when the library is built with hidden visibility as its default. */
#  define FMI2_Export __attribute__((visibility("default")))
#endif

/* Each entry is a name without its fmi2 prefix, so that a user of the list can paste it into more
   than one identifier. */
#define KVO_FMI2_FOR_EACH_COMMON_FUNCTION(X)                                                              \
    X(GetTypesPlatform) X(GetVersion) X(SetDebugLogging) X(Instantiate) X(FreeInstance) X(SetupExperiment) \
    X(EnterInitializationMode) X(ExitInitializationMode) X(Terminate) X(Reset) X(GetReal) X(GetInteger)    \
    X(GetBoolean) X(GetString) X(SetReal) X(SetInteger) X(SetBoolean) X(SetString) X(GetFMUstate)          \
    X(SetFMUstate) X(FreeFMUstate) X(SerializedFMUstateSize) X(SerializeFMUstate) X(DeSerializeFMUstate)   \
    X(GetDirectionalDerivative)
#define KVO_FMI2_FOR_EACH_ME_FUNCTION(X)                                                                  \
    X(EnterEventMode) X(NewDiscreteStates) X(EnterContinuousTimeMode) X(CompletedIntegratorStep) X(SetTime) \
    X(SetContinuousStates) X(GetDerivatives) X(GetEventIndicators) X(GetContinuousStates)                   \
    X(GetNominalsOfContinuousStates)
#define KVO_FMI2_FOR_EACH_CS_FUNCTION(X)                                                               \
    X(SetRealInputDerivatives) X(GetRealOutputDerivatives) X(DoStep) X(CancelStep) X(GetStatus)          \
    X(GetRealStatus) X(GetIntegerStatus) X(GetBooleanStatus) X(GetStringStatus)
#define KVO_FMI2_FOR_EACH_FUNCTION(X) \
    KVO_FMI2_FOR_EACH_COMMON_FUNCTION(X) KVO_FMI2_FOR_EACH_ME_FUNCTION(X) KVO_FMI2_FOR_EACH_CS_FUNCTION(X)

#ifdef __cplusplus
extern "C" {
#endif

/* For DoStep this yields "FMI2_Export fmi2DoStepTYPE fmi2DoStep;", a declaration made from a
   function type. A definition whose parameters or return type differ from that type then fails to
   compile. */
#define KVO_FMI2_DECLARE(name) FMI2_Export fmi2##name##TYPE fmi2##name;
/* A name added to a list above needs a matching TYPE typedef, or this expansion does not compile. */
KVO_FMI2_FOR_EACH_FUNCTION(KVO_FMI2_DECLARE)
#undef KVO_FMI2_DECLARE

#ifdef __cplusplus
}
#endif

#endif /* fmi2Functions_h */
