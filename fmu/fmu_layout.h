/* What an FMU made from a GSI library holds, as the exporter (gsi-host fmu)
 * writes it and the wrapper (gsi_fmi2, gsi_fmi3) reads it: the value
 * references, the files under resources/ and the keys of fmu.ini.
 *
 * Plain C: both sides include it, and the exporter's tests too.
 */
#ifndef KVO_FMU_FMU_LAYOUT_H
#define KVO_FMU_FMU_LAYOUT_H

/* ---- Value references (both FMI versions, every variable Real / Float64) ----
 * VR 0 is the independent variable `time` of FMI 3; FMI 2 has none and leaves
 * VR 0 unused. Then contiguous blocks, each sized by the library:
 *   inputs      u0..u{U-1}             VR 1 .. U
 *   outputs     y0..y{Y-1}             VR U+1 .. U+Y
 *   states      x0..x{X-1}             VR U+Y+1 .. U+Y+X
 *   derivatives der(x0)..der(x{X-1})   VR U+Y+X+1 .. U+Y+2X
 *   parameters  by name, in GSI order  VR U+Y+2X+1 .. U+Y+2X+P
 */
#define KVO_FMU_VR_TIME 0u
#define KVO_FMU_VR_FIRST_INPUT 1u
#define KVO_FMU_VR_FIRST_OUTPUT(nu) (1u + (unsigned)(nu))
#define KVO_FMU_VR_FIRST_STATE(nu, ny) (1u + (unsigned)(nu) + (unsigned)(ny))
#define KVO_FMU_VR_FIRST_DERIVATIVE(nu, ny, nx) (1u + (unsigned)(nu) + (unsigned)(ny) + (unsigned)(nx))
#define KVO_FMU_VR_FIRST_PARAMETER(nu, ny, nx) (1u + (unsigned)(nu) + (unsigned)(ny) + 2u * (unsigned)(nx))
#define KVO_FMU_VR_END(nu, ny, nx, np) (KVO_FMU_VR_FIRST_PARAMETER(nu, ny, nx) + (unsigned)(np))

/* ---- resources/ ----
 * Everything the wrapper needs lies in resources/gsi/: the GSI library under
 * its own file name, the settings file, and where a platform reaches the
 * library through the bridge, the bridge's client for that platform and the
 * 32-bit server. */
#define KVO_FMU_RESOURCE_FOLDER "gsi"
#define KVO_FMU_SETTINGS_FILE "fmu.ini"
#define KVO_FMU_BRIDGE_CLIENT_LINUX "gsi_bridge.so"
#define KVO_FMU_BRIDGE_CLIENT_WIN64 "gsi_bridge64.dll"
#define KVO_FMU_BRIDGE_SERVER "gsi-bridge-server.exe"

/* ---- fmu.ini: `key = value` lines, `#` starts a comment ----
 *   library = kvo_controller.dll       file name inside resources/gsi/
 *   fmi_version = 3                    2 or 3
 *   model_identifier = kvo_controller
 *   instantiation_token = {...}        the GUID / instantiationToken of modelDescription.xml
 *   num_inputs = 4                     sizes at export; a library that reports others is refused
 *   num_outputs = 1
 *   num_states = 1
 *   num_parameters = 2
 *   tunable_parameters = 1             1: GSI_SetParameters is allowed during a run
 *   route.x86_64-linux = bridge        per FMI 3 platform name: direct | bridge; absent: not supported
 *   route.x86-windows = direct
 *   route.x86_64-windows = bridge
 *   start.k_stiffness = -8             start values given at export (--param), set with
 *                                      GSI_SetParameters after GSI_Initialize
 */
#define KVO_FMU_KEY_LIBRARY "library"
#define KVO_FMU_KEY_FMI_VERSION "fmi_version"
#define KVO_FMU_KEY_MODEL_IDENTIFIER "model_identifier"
#define KVO_FMU_KEY_TOKEN "instantiation_token"
#define KVO_FMU_KEY_NUM_INPUTS "num_inputs"
#define KVO_FMU_KEY_NUM_OUTPUTS "num_outputs"
#define KVO_FMU_KEY_NUM_STATES "num_states"
#define KVO_FMU_KEY_NUM_PARAMETERS "num_parameters"
#define KVO_FMU_KEY_TUNABLE "tunable_parameters"
#define KVO_FMU_KEY_ROUTE_PREFIX "route."
#define KVO_FMU_KEY_START_PREFIX "start."
#define KVO_FMU_KEY_NOMINAL_PREFIX "nominal."
#define KVO_FMU_ROUTE_DIRECT "direct"
#define KVO_FMU_ROUTE_BRIDGE "bridge"

/* ---- Platform folders of binaries/ ---- */
#define KVO_FMU_PLATFORM3_LINUX64 "x86_64-linux"
#define KVO_FMU_PLATFORM3_WIN32 "x86-windows"
#define KVO_FMU_PLATFORM3_WIN64 "x86_64-windows"
#define KVO_FMU_PLATFORM2_LINUX64 "linux64"
#define KVO_FMU_PLATFORM2_WIN32 "win32"
#define KVO_FMU_PLATFORM2_WIN64 "win64"

/* ---- Logger categories (both versions declare these in modelDescription.xml) ---- */
#define KVO_FMU_LOG_CALLS "logCalls"
#define KVO_FMU_LOG_EVENTS "logEvents"
#define KVO_FMU_LOG_ERRORS "logStatusError"

#endif /* KVO_FMU_FMU_LAYOUT_H */
