/* FMI 3.0 data types and function types, declared for this project from the
 * FMI 3.0 standard's documentation. Every function has the C calling
 * convention of the platform (cdecl on 32-bit Windows). */
#ifndef fmi3FunctionTypes_h
#define fmi3FunctionTypes_h

#include "fmi3PlatformTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values run from 0 (fmi3OK) to 4 (fmi3Fatal) in rising severity. They cross the binary
   interface as plain integers, so the order must stay as it is. */
typedef enum { fmi3OK, fmi3Warning, fmi3Discard, fmi3Error, fmi3Fatal } fmi3Status;
/* Says how an unknown depends on a known; fmi3GetVariableDependencies returns one per dependency.
   The position in the list is the value, so new or reordered entries would change what an importer
   reads. */
typedef enum { fmi3Independent, fmi3Constant, fmi3Fixed, fmi3Tunable, fmi3Discrete, fmi3Dependent } fmi3DependencyKind;
/* Accompanies each clock interval that is read. With fmi3IntervalNotYetKnown there is no interval
   to use yet, so the caller looks at the qualifier before the number. */
typedef enum { fmi3IntervalNotYetKnown, fmi3IntervalUnchanged, fmi3IntervalChanged } fmi3IntervalQualifier;

/* The message is final text, not a printf format with arguments as in FMI 2.0, so a percent sign
   needs no doubling here. */
typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment instanceEnvironment, fmi3Status status,
                                       fmi3String category, fmi3String message);
/* Carries only the environment pointer: it tells the importer that something about the clocks
   changed, and the importer then asks for the details through the getters. */
typedef void (*fmi3ClockUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment);
/* The flags passed by value inform the importer, while the two pointers at the end carry its
   answer back. earlyReturnTime counts only when earlyReturnRequested was set to true. */
typedef void (*fmi3IntermediateUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3Float64 intermediateUpdateTime,
                                               fmi3Boolean intermediateVariableSetRequested,
                                               fmi3Boolean intermediateVariableGetAllowed,
                                               fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly,
                                               fmi3Boolean* earlyReturnRequested, fmi3Float64* earlyReturnTime);
/* Takes no argument, so the callback cannot tell which instance called it. Each lock must be
   paired with a call of the unlock callback, or the importer's tasks stay blocked. */
typedef void (*fmi3LockPreemptionCallback)(void);
/* Ends the section opened by the lock callback, on the error paths of that section too. */
typedef void (*fmi3UnlockPreemptionCallback)(void);

/* The argument lists every typed getter and setter shares. */
#define KVO_FMI3_GETTER(T) \
    fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences, T values[], size_t nValues
/* With T = fmi3String, const T makes the pointers in the array constant, not just the characters,
   because T is a typedef. nValues is separate from nValueReferences since a reference may name an
   array: one scalar and one 2 by 3 array are 2 references but 7 values, laid out one after the
   other in the order of the references. */
#define KVO_FMI3_SETTER(T)                                                                                \
    fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences, const T values[], \
        size_t nValues

/* Common functions */
typedef const char* fmi3GetVersionTYPE(void);
/* This and the typedefs below name function types, not pointers. A header can therefore declare a
   function with one, and an importer that loads the library writes fmi3SetDebugLoggingTYPE* for
   its pointer. */
typedef fmi3Status fmi3SetDebugLoggingTYPE(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                                           const fmi3String categories[]);
/* Failure shows as a null instance, since there is no status to return; the reason can only reach
   the importer through logMessage. The callback and environment are separate arguments here, where
   FMI 2.0 passes a struct. */
typedef fmi3Instance fmi3InstantiateModelExchangeTYPE(fmi3String instanceName, fmi3String instantiationToken,
                                                      fmi3String resourcePath, fmi3Boolean visible,
                                                      fmi3Boolean loggingOn,
                                                      fmi3InstanceEnvironment instanceEnvironment,
                                                      fmi3LogMessageCallback logMessage);
/* Adds to the Model Exchange arguments what a stepping importer must settle beforehand: whether it
   handles events itself and whether a step may end early. requiredIntermediateVariables holds
   nRequiredIntermediateVariables entries, the variables the importer wants to access from within
   intermediateUpdate. */
typedef fmi3Instance fmi3InstantiateCoSimulationTYPE(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
    const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,
    fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3IntermediateUpdateCallback intermediateUpdate);
/* Has the three callbacks that the other two kinds lack, for clocks and for preemption. The lock
   and unlock callbacks have near-identical types, so swapping them in a call compiles without
   complaint. */
typedef fmi3Instance fmi3InstantiateScheduledExecutionTYPE(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3ClockUpdateCallback clockUpdate, fmi3LockPreemptionCallback lockPreemption,
    fmi3UnlockPreemptionCallback unlockPreemption);
/* Returns nothing, so a failure while freeing cannot be reported. The instance pointer must not be
   used afterwards. */
typedef void fmi3FreeInstanceTYPE(fmi3Instance instance);
/* Takes the experiment's settings directly, where FMI 2.0 has a separate fmi2SetupExperiment call
   before this one. tolerance and stopTime count only when their flag is true; startTime has no
   flag and so must be given. */
typedef fmi3Status fmi3EnterInitializationModeTYPE(fmi3Instance instance, fmi3Boolean toleranceDefined,
                                                   fmi3Float64 tolerance, fmi3Float64 startTime,
                                                   fmi3Boolean stopTimeDefined, fmi3Float64 stopTime);
typedef fmi3Status fmi3ExitInitializationModeTYPE(fmi3Instance instance);
typedef fmi3Status fmi3EnterEventModeTYPE(fmi3Instance instance);
typedef fmi3Status fmi3TerminateTYPE(fmi3Instance instance);
typedef fmi3Status fmi3ResetTYPE(fmi3Instance instance);

/* The typed getters differ only in the element type of values. The importer owns that array and
   passes its length as nValues, which must match the total number of elements of the referenced
   variables. */
typedef fmi3Status fmi3GetFloat32TYPE(KVO_FMI3_GETTER(fmi3Float32));
typedef fmi3Status fmi3GetFloat64TYPE(KVO_FMI3_GETTER(fmi3Float64));
typedef fmi3Status fmi3GetInt8TYPE(KVO_FMI3_GETTER(fmi3Int8));
typedef fmi3Status fmi3GetUInt8TYPE(KVO_FMI3_GETTER(fmi3UInt8));
typedef fmi3Status fmi3GetInt16TYPE(KVO_FMI3_GETTER(fmi3Int16));
typedef fmi3Status fmi3GetUInt16TYPE(KVO_FMI3_GETTER(fmi3UInt16));
typedef fmi3Status fmi3GetInt32TYPE(KVO_FMI3_GETTER(fmi3Int32));
typedef fmi3Status fmi3GetUInt32TYPE(KVO_FMI3_GETTER(fmi3UInt32));
typedef fmi3Status fmi3GetInt64TYPE(KVO_FMI3_GETTER(fmi3Int64));
typedef fmi3Status fmi3GetUInt64TYPE(KVO_FMI3_GETTER(fmi3UInt64));
typedef fmi3Status fmi3GetBooleanTYPE(KVO_FMI3_GETTER(fmi3Boolean));
/* Hands out pointers to text held by the FMU, not copies into the importer's memory. An importer
   that needs a string for longer has to copy it before it calls the FMU again. */
typedef fmi3Status fmi3GetStringTYPE(KVO_FMI3_GETTER(fmi3String));
/* Written out because it needs valueSizes: binary data may contain zero bytes, so its length
   cannot be found from the data. valueSizes[i] is the length in bytes of values[i], and both
   arrays have nValues entries. */
typedef fmi3Status fmi3GetBinaryTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, size_t valueSizes[], fmi3Binary values[],
                                     size_t nValues);
/* Has no nValues because a clock is a scalar: values has one entry for each reference. */
typedef fmi3Status fmi3GetClockTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, fmi3Clock values[]);
/* The setters mirror the getters with constant values. The FMU only reads the array, and the
   importer is free to reuse it after the call. */
typedef fmi3Status fmi3SetFloat32TYPE(KVO_FMI3_SETTER(fmi3Float32));
typedef fmi3Status fmi3SetFloat64TYPE(KVO_FMI3_SETTER(fmi3Float64));
typedef fmi3Status fmi3SetInt8TYPE(KVO_FMI3_SETTER(fmi3Int8));
typedef fmi3Status fmi3SetUInt8TYPE(KVO_FMI3_SETTER(fmi3UInt8));
typedef fmi3Status fmi3SetInt16TYPE(KVO_FMI3_SETTER(fmi3Int16));
typedef fmi3Status fmi3SetUInt16TYPE(KVO_FMI3_SETTER(fmi3UInt16));
typedef fmi3Status fmi3SetInt32TYPE(KVO_FMI3_SETTER(fmi3Int32));
typedef fmi3Status fmi3SetUInt32TYPE(KVO_FMI3_SETTER(fmi3UInt32));
typedef fmi3Status fmi3SetInt64TYPE(KVO_FMI3_SETTER(fmi3Int64));
typedef fmi3Status fmi3SetUInt64TYPE(KVO_FMI3_SETTER(fmi3UInt64));
typedef fmi3Status fmi3SetBooleanTYPE(KVO_FMI3_SETTER(fmi3Boolean));
typedef fmi3Status fmi3SetStringTYPE(KVO_FMI3_SETTER(fmi3String));
/* Here valueSizes is an input, so it is constant, unlike in the getter. A wrong size makes the FMU
   read past the end of the importer's data. */
typedef fmi3Status fmi3SetBinaryTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, const size_t valueSizes[], const fmi3Binary values[],
                                     size_t nValues);
/* As in the clock getter, one value for each reference and hence no separate count. */
typedef fmi3Status fmi3SetClockTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, const fmi3Clock values[]);

/* Call this first: its result is the length the importer must give the arrays it passes to
   fmi3GetVariableDependencies. */
typedef fmi3Status fmi3GetNumberOfVariableDependenciesTYPE(fmi3Instance instance, fmi3ValueReference valueReference,
                                                           size_t* nDependencies);
/* The four arrays run in parallel, with nDependencies entries each. Entry k says that one element
   of dependent depends on one element of independents[k], in the way dependencyKinds[k] tells. */
typedef fmi3Status fmi3GetVariableDependenciesTYPE(fmi3Instance instance, fmi3ValueReference dependent,
                                                   size_t elementIndicesOfDependent[],
                                                   fmi3ValueReference independents[],
                                                   size_t elementIndicesOfIndependents[],
                                                   fmi3DependencyKind dependencyKinds[], size_t nDependencies);

/* Takes a pointer to the state because the FMU creates the state and hands it out. The state stays
   the FMU's own kind of object, to be given back through fmi3FreeFMUState. */
typedef fmi3Status fmi3GetFMUStateTYPE(fmi3Instance instance, fmi3FMUState* FMUState);
typedef fmi3Status fmi3SetFMUStateTYPE(fmi3Instance instance, fmi3FMUState FMUState);
/* Takes the address of the state pointer, not the pointer itself, so that the FMU can clear the
   importer's copy as it frees the state. */
typedef fmi3Status fmi3FreeFMUStateTYPE(fmi3Instance instance, fmi3FMUState* FMUState);
/* Gives the number of bytes to allocate for fmi3SerializeFMUState, for this state in particular. */
typedef fmi3Status fmi3SerializedFMUStateSizeTYPE(fmi3Instance instance, fmi3FMUState FMUState, size_t* size);
typedef fmi3Status fmi3SerializeFMUStateTYPE(fmi3Instance instance, fmi3FMUState FMUState,
                                             fmi3Byte serializedState[], size_t size);
/* Creates a new state object from the bytes and does not make it current; that takes a call of
   fmi3SetFMUState. */
typedef fmi3Status fmi3DeserializeFMUStateTYPE(fmi3Instance instance, const fmi3Byte serializedState[], size_t size,
                                               fmi3FMUState* FMUState);

/* Computes the Jacobian times seed, so seed belongs to the knowns and sensitivity to the unknowns.
   For one unknown with partial derivatives 2 and 3, the seed (1, 10) gives 2*1 + 3*10 = 32. */
typedef fmi3Status fmi3GetDirectionalDerivativeTYPE(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                    size_t nUnknowns, const fmi3ValueReference knowns[],
                                                    size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                    fmi3Float64 sensitivity[], size_t nSensitivity);
/* Computes seed times the Jacobian, so the roles swap: seed belongs to the unknowns and
   sensitivity to the knowns. With partial derivatives 2 and 3, the seed 4 gives (8, 12). The
   argument list is the same as for the directional derivative, so the compiler cannot catch a
   mix-up. */
typedef fmi3Status fmi3GetAdjointDerivativeTYPE(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                size_t nUnknowns, const fmi3ValueReference knowns[], size_t nKnowns,
                                                const fmi3Float64 seed[], size_t nSeed, fmi3Float64 sensitivity[],
                                                size_t nSensitivity);

typedef fmi3Status fmi3EnterConfigurationModeTYPE(fmi3Instance instance);
typedef fmi3Status fmi3ExitConfigurationModeTYPE(fmi3Instance instance);

/* Fills one interval and one qualifier for each clock; intervals are in seconds as floating point. */
typedef fmi3Status fmi3GetIntervalDecimalTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                              size_t nValueReferences, fmi3Float64 intervals[],
                                              fmi3IntervalQualifier qualifiers[]);
/* Gives the interval as counters[i] / resolutions[i] seconds, which avoids rounding: 1 / 3 is
   exact here but not as a fmi3Float64. A counter of 5 with a resolution of 1000 is 0.005 s. */
typedef fmi3Status fmi3GetIntervalFractionTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                               size_t nValueReferences, fmi3UInt64 counters[],
                                               fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]);
/* Has no qualifiers, unlike the interval getters: a shift is the delay before the first tick. */
typedef fmi3Status fmi3GetShiftDecimalTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                           size_t nValueReferences, fmi3Float64 shifts[]);
typedef fmi3Status fmi3GetShiftFractionTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                            size_t nValueReferences, fmi3UInt64 counters[],
                                            fmi3UInt64 resolutions[]);
typedef fmi3Status fmi3SetIntervalDecimalTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                              size_t nValueReferences, const fmi3Float64 intervals[]);
/* Both arrays need one entry for each reference, since the counter and its resolution are only
   meaningful as a pair. */
typedef fmi3Status fmi3SetIntervalFractionTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                               size_t nValueReferences, const fmi3UInt64 counters[],
                                               const fmi3UInt64 resolutions[]);
typedef fmi3Status fmi3SetShiftDecimalTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                           size_t nValueReferences, const fmi3Float64 shifts[]);
typedef fmi3Status fmi3SetShiftFractionTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                            size_t nValueReferences, const fmi3UInt64 counters[],
                                            const fmi3UInt64 resolutions[]);
typedef fmi3Status fmi3EvaluateDiscreteStatesTYPE(fmi3Instance instance);
/* The importer repeats the call while discreteStatesNeedUpdate comes back true, and leaves event
   mode only after that. nextEventTime holds a time only when nextEventTimeDefined is true. */
typedef fmi3Status fmi3UpdateDiscreteStatesTYPE(fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate,
                                                fmi3Boolean* terminateSimulation,
                                                fmi3Boolean* nominalsOfContinuousStatesChanged,
                                                fmi3Boolean* valuesOfContinuousStatesChanged,
                                                fmi3Boolean* nextEventTimeDefined, fmi3Float64* nextEventTime);

/* Model Exchange */
typedef fmi3Status fmi3EnterContinuousTimeModeTYPE(fmi3Instance instance);
/* The importer calls this after a step its integrator has accepted. The two results ask it to
   switch to event mode or to stop. */
typedef fmi3Status fmi3CompletedIntegratorStepTYPE(fmi3Instance instance, fmi3Boolean noSetFMUStatePriorToCurrentPoint,
                                                   fmi3Boolean* enterEventMode, fmi3Boolean* terminateSimulation);
typedef fmi3Status fmi3SetTimeTYPE(fmi3Instance instance, fmi3Float64 time);
typedef fmi3Status fmi3SetContinuousStatesTYPE(fmi3Instance instance, const fmi3Float64 continuousStates[],
                                               size_t nContinuousStates);
/* The length is the number of continuous states, as there is one derivative for each state, in the
   same order. */
typedef fmi3Status fmi3GetContinuousStateDerivativesTYPE(fmi3Instance instance, fmi3Float64 derivatives[],
                                                         size_t nContinuousStates);
typedef fmi3Status fmi3GetEventIndicatorsTYPE(fmi3Instance instance, fmi3Float64 eventIndicators[],
                                              size_t nEventIndicators);
typedef fmi3Status fmi3GetContinuousStatesTYPE(fmi3Instance instance, fmi3Float64 continuousStates[],
                                               size_t nContinuousStates);
typedef fmi3Status fmi3GetNominalsOfContinuousStatesTYPE(fmi3Instance instance, fmi3Float64 nominals[],
                                                         size_t nContinuousStates);
/* This and the next function exist because the counts can change with structural parameters, so an
   importer asks again after configuration mode instead of relying on the first answer. */
typedef fmi3Status fmi3GetNumberOfEventIndicatorsTYPE(fmi3Instance instance, size_t* nEventIndicators);
typedef fmi3Status fmi3GetNumberOfContinuousStatesTYPE(fmi3Instance instance, size_t* nContinuousStates);

/* Co-Simulation */
typedef fmi3Status fmi3EnterStepModeTYPE(fmi3Instance instance);
/* orders has one entry for each reference, 1 being the first derivative, while values has nValues
   entries and is longer when a reference names an array. */
typedef fmi3Status fmi3GetOutputDerivativesTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                size_t nValueReferences, const fmi3Int32 orders[],
                                                fmi3Float64 values[], size_t nValues);
/* The four results are valid together. With earlyReturn true the step ended before
   currentCommunicationPoint + communicationStepSize, and lastSuccessfulTime tells where: a step
   from 2.0 of size 0.5 may stop at 2.3, and the importer has to go on from there. */
typedef fmi3Status fmi3DoStepTYPE(fmi3Instance instance, fmi3Float64 currentCommunicationPoint,
                                  fmi3Float64 communicationStepSize, fmi3Boolean noSetFMUStatePriorToCurrentPoint,
                                  fmi3Boolean* eventHandlingNeeded, fmi3Boolean* terminateSimulation,
                                  fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime);

/* Scheduled Execution */
typedef fmi3Status fmi3ActivateModelPartitionTYPE(fmi3Instance instance, fmi3ValueReference clockReference,
                                                  fmi3Float64 activationTime);

#undef KVO_FMI3_GETTER
#undef KVO_FMI3_SETTER

#ifdef __cplusplus
}
#endif

#endif /* fmi3FunctionTypes_h */
