/* FMI 2.0 platform types, declared for this project from the FMI 2.0
 * standard's documentation (the standard's C interface is BSD licensed).
 * Same names, types and values as the standard defines. */
#ifndef fmi2TypesPlatform_h
#define fmi2TypesPlatform_h

#define fmi2TypesPlatform "default"

typedef void* fmi2Component;            /* one instance of an FMU */
typedef void* fmi2ComponentEnvironment; /* the importer's pointer, handed back to its callbacks */
typedef void* fmi2FMUstate;             /* a saved state of an instance */
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char* fmi2String;
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0

#endif /* fmi2TypesPlatform_h */
