// The DLL's entry point. The C runtime's start-up code runs first and calls
// it; the library has nothing to set up or tear down per process or thread.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
