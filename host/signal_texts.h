// What a library's signals mean: the description file beside the library,
// <stem>.signals (the library's file name without its suffix), in the
// settings syntax of settings/:
//
//   model = a spring-damper force law followed by a fast first-order lag
//   u1.name = spring_deflection          # a name: letters, digits and _
//   u1.unit = m                          # SI symbols: m, kg, s, N, N.s/m, m2 ...
//   u1.description = the spring's deflection from its rest length
//   y0.name = force ... x0.name = ...    # outputs, states alike
//   parameter.k_stiffness.unit = N/m     # parameters keep the library's names
//   parameter.k_stiffness.description = ...
//
// Every key is optional; a signal without a name keeps its plain one (u0,
// y0, x0). gsi-host info, simulate (the CSV's column names, the plot's
// labels with units), linearize and fmu read it.
#ifndef KVO_HOST_SIGNAL_TEXTS_H
#define KVO_HOST_SIGNAL_TEXTS_H

#include <string>
#include <vector>

#include "fmu_model.h"

namespace kvo {

// The texts of one library, with what the file gave.
struct SignalTexts {
    std::string file;  // the file read; empty when there is none
    fmu::SignalTexts texts;

    // The file's name of signal `index` of kind 'u', 'y' or 'x', else "u0" and the like.
    std::string Name(char kind, int index) const;
    std::string Unit(char kind, int index) const;
    // "name [unit]", or the name alone.
    std::string Label(char kind, int index) const;
};

// Reads the description file beside the library, if there is one, for a
// library of these sizes and parameter names. Throws HostError(kUsage)
// naming the file and line for a key it does not know, a bad name (not an
// identifier, or one another signal, a parameter, time or event has), a
// unit or description with control characters, a file that cannot be read.
// given: a file named on the command line (--signals) instead, which must exist.
SignalTexts ReadSignalTexts(const std::string& libraryPath, int nu, int ny, int nx, const std::vector<std::string>& parameterNames,
                            const std::string& given = "");

}  // namespace kvo

#endif  // KVO_HOST_SIGNAL_TEXTS_H
