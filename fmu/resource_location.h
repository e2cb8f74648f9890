// Where an instance finds resources/: from the location the importer passes
// (FMI 2 a file URI, FMI 3 a plain path), else beside the wrapper's binary.
#ifndef KVO_FMU_RESOURCE_LOCATION_H
#define KVO_FMU_RESOURCE_LOCATION_H

#include <stdexcept>
#include <string>

namespace kvo::fmu {

class LocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder an FMI 2 fmuResourceLocation names: file:///a/b/resources/,
// file:/a/b/resources, file://localhost/a/b, percent-encoded (%20 and the
// like); on Windows file:///C:/a/b too. The result has no trailing separator.
// Throws LocationError for another scheme, a remote host or a bad escape.
std::string PathFromFileUri(const std::string& uri);

// The folder an FMI 3 resourcePath names, without a trailing separator.
std::string PathFromResourcePath(const std::string& path);

// resources/ of the FMU this binary was loaded from: binaries/<platform>/../../resources.
std::string ResourcesBesideBinary();

// The file holding the wrapper's own code.
std::string OwnBinaryPath();

}  // namespace kvo::fmu

#endif  // KVO_FMU_RESOURCE_LOCATION_H
