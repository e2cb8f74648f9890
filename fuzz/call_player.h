// The call-sequence player shared by the library's fuzz targets and the
// regression driver: it reads an input as a sequence of export calls, makes
// them through a table of the 28 exports, and checks after every call what
// the library promises a host, whatever the order and the values. A broken
// promise prints what broke and aborts: a finding for the fuzzer, a failed
// test for the regression driver.
//
// Input format, repeated until the input ends: one byte picks the export (its
// index in interface/gsi_export_list.h, modulo 28), then the export's
// arguments follow in their order of declaration, each read by its kind in
// protocol/gsi_calls.h (see ReadArguments in call_player.cpp). Missing bytes
// read as zero, so every byte string is an input.
#ifndef KVO_FUZZ_CALL_PLAYER_H
#define KVO_FUZZ_CALL_PLAYER_H

#include <cstddef>
#include <cstdint>

#include "gsi_functions.h"

namespace kvo::fuzz {

// The 28 exports under their names (kvo::GsiLibrary is one).
using ExportTable = GsiFunctions;

// Plays one input on a library whose state is the state at load.
void PlayCalls(const ExportTable& exports, const std::uint8_t* data, std::size_t size);

}  // namespace kvo::fuzz

#endif  // KVO_FUZZ_CALL_PLAYER_H
