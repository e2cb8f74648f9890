// Errors of the host, each with the exit code the program ends with: the
// ones a run raises (sim/run_error.h), shared with the simulation library.
#ifndef KVO_HOST_HOST_ERROR_H
#define KVO_HOST_HOST_ERROR_H

#include "run_error.h"

#endif  // KVO_HOST_HOST_ERROR_H
