/* The 28 functions a host finds by name in kvo_controller.
 *
 * Plain C: a C or C++ host may include this header. Every export returns
 * nothing and reports through `status` (0 success, 1 not successful or stop
 * requested, 3 stop requested). Arrays are sized by GSI_GetNumU/Y/X; text
 * buffers carry no length and must hold the texts documented per export.
 */
#ifndef KVO_GSI_EXPORTS_H
#define KVO_GSI_EXPORTS_H

#include <stdint.h> /* NOLINT(modernize-deprecated-headers): a plain-C header */

#ifndef KVO_GSI_SCALAR_TYPES
#define KVO_GSI_SCALAR_TYPES
typedef double real_T;  /* 8-byte IEEE-754 double */
typedef int32_t int_T;  /* 32-bit signed integer */
#endif

#ifdef __cplusplus
#  define GSI_EXTERN_C extern "C"
#else
#  define GSI_EXTERN_C extern
#endif

#if !defined(GSI_BUILDING_LIBRARY)
#  define GSI_API GSI_EXTERN_C                              /* hosts and tests: declarations only */
#elif defined(_WIN32)
#  define GSI_API GSI_EXTERN_C __declspec(dllexport)
#else
#  define GSI_API GSI_EXTERN_C __attribute__((visibility("default")))
#endif

/* The exports use the C calling convention: arguments in 32-bit stack slots
 * on i386, removed by the caller. */
#if defined(_WIN32) && defined(__i386__)
#  define GSI_CALL __cdecl
#else
#  define GSI_CALL
#endif

GSI_API void GSI_CALL GSI_GetVersionNumber(char* version, int_T* status);   /*!< "02.01" (6 bytes) */
GSI_API void GSI_CALL GSI_GetSourceCreator(char* creator, int_T* status);   /*!< "ZEMRIK/KVO" (11 bytes) */
GSI_API void GSI_CALL GSI_Initialize(int_T* status);                        /*!< starts the run; later calls do nothing, status untouched */
GSI_API void GSI_CALL GSI_Terminate(int_T* status);                         /*!< reports success, changes nothing */
GSI_API void GSI_CALL GSI_GetIndex(int_T* index, int_T* status);            /*!< index 0 */
GSI_API void GSI_CALL GSI_PutXdot(int_T unused, int_T* status);             /*!< accepts nothing; status 0 */
GSI_API void GSI_CALL GSI_GetZanthModelName(char* name, int_T* status);     /*!< host's model name: empty text (1 byte); status 1 */
GSI_API void GSI_CALL GSI_GetErrorTol(int_T unused, int_T* status);         /*!< not offered: status 1 */
GSI_API void GSI_CALL GSI_GetModelName(char* name, int_T* status);          /*!< "kvo_controller" (15 bytes); status 1 for a null buffer */
GSI_API void GSI_CALL GSI_GetNumU(int_T* count, int_T* status);             /*!< number of inputs: 4 once started, 0 before */
GSI_API void GSI_CALL GSI_GetNumY(int_T* count, int_T* status);             /*!< number of outputs: 1 once started, 0 before */
GSI_API void GSI_CALL GSI_GetNumX(int_T* count, int_T* status);             /*!< number of continuous states: 1 once started, 0 before */
GSI_API void GSI_CALL GSI_GetNumDiscX(int_T* count, int_T* status);         /*!< number of discrete values: 1 */
GSI_API void GSI_CALL GSI_GetNumParameters(int_T* count, int_T* status);    /*!< number of parameters: 2 */
GSI_API void GSI_CALL GSI_GetParameters(real_T* values, int_T* status);     /*!< the 2 parameter values */
GSI_API void GSI_CALL GSI_GetParameterName(int_T index, char* name, int_T* status);          /*!< name of parameter index (at most 12 bytes) */
GSI_API void GSI_CALL GSI_SetParameters(int_T count, const real_T* values, int_T* status);   /*!< overwrites the first count (0 to 2) parameters */
GSI_API void GSI_CALL GSI_GetX(real_T* x, int_T* status);                   /*!< the continuous states */
GSI_API void GSI_CALL GSI_GetDX(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status);   /*!< state derivatives at t, u, x */
GSI_API void GSI_CALL GSI_GetY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status);       /*!< outputs at t, u, x; status 1 while a stop is requested */
GSI_API void GSI_CALL GSI_GetDiscY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status);   /*!< outputs as a major step, then the discrete update */
GSI_API void GSI_CALL GSI_GetDiscX(real_T* value, int_T* status);           /*!< the model time */
GSI_API void GSI_CALL GSI_DeltaT(real_T t, real_T* dt, int_T* status);      /*!< advances the event schedule; time from t to the next event */
GSI_API void GSI_CALL GSI_GetSensorTrigger(real_T unused, real_T* value, int_T* status);    /*!< 1.0 while a restart is pending, else -1.0 */
GSI_API void GSI_CALL GSI_GetUserAction(real_T unused, int_T* action, int_T* status);       /*!< 1 once per pending restart, which it acknowledges; else 0 */
GSI_API void GSI_CALL GSI_GetSensorAction(int_T* flag, const char* name, int_T unused, int_T* status);   /*!< 1 if name is "restart" */
GSI_API void GSI_CALL GSI_GetException(int_T* status, char* message);       /*!< code 1 "generic msg", or 3 "stop signal detected" (21 bytes) */
GSI_API void GSI_CALL GSI_GetPartials(real_T t, real_T* u, real_T* x, real_T* matrix, char which, int_T compute,
                                      int_T* status);                        /*!< A, B, C or D by central differences, each handed out once */

#endif /* KVO_GSI_EXPORTS_H */
