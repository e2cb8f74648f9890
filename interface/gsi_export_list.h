/* The 28 export names, once, in the order the library defines them.
 * X(name) is expanded for each; hosts build their symbol tables from it. */
#ifndef KVO_GSI_EXPORT_LIST_H
#define KVO_GSI_EXPORT_LIST_H

#define GSI_FOR_EACH_EXPORT(X) \
    X(GSI_GetVersionNumber)    \
    X(GSI_GetSourceCreator)    \
    X(GSI_Initialize)          \
    X(GSI_Terminate)           \
    X(GSI_GetIndex)            \
    X(GSI_PutXdot)             \
    X(GSI_GetZanthModelName)   \
    X(GSI_GetErrorTol)         \
    X(GSI_GetModelName)        \
    X(GSI_GetNumU)             \
    X(GSI_GetNumY)             \
    X(GSI_GetNumX)             \
    X(GSI_GetNumDiscX)         \
    X(GSI_GetNumParameters)    \
    X(GSI_GetParameters)       \
    X(GSI_GetParameterName)    \
    X(GSI_SetParameters)       \
    X(GSI_GetX)                \
    X(GSI_GetDX)               \
    X(GSI_GetY)                \
    X(GSI_GetDiscY)            \
    X(GSI_GetDiscX)            \
    X(GSI_DeltaT)              \
    X(GSI_GetSensorTrigger)    \
    X(GSI_GetUserAction)       \
    X(GSI_GetSensorAction)     \
    X(GSI_GetException)        \
    X(GSI_GetPartials)

#define GSI_EXPORT_COUNT 28

#endif /* KVO_GSI_EXPORT_LIST_H */
