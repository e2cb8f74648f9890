/* A C host: includes the export header as plain C, links the library and
 * drives one evaluation point. Exits non-zero on the first wrong answer. */
#include <stdio.h>
#include <string.h>

#include "gsi_export_list.h"
#include "gsi_exports.h"

/* Every export, by address: the header must declare all of them for C. */
#define GSI_C_ADDRESS(name) (void (*)(void))(&(name)),
static void (*const kExports[])(void) = {GSI_FOR_EACH_EXPORT(GSI_C_ADDRESS)};
#undef GSI_C_ADDRESS

static int Fail(const char* what) {
    fprintf(stderr, "c host: %s\n", what);
    return 1;
}

int main(void) {
    int_T status = -1;
    int_T nu = 0;
    char name[16];
    real_T u[4] = {0.0, 1.0, 0.0, 0.0};
    real_T x[1] = {0.0};
    real_T y[1] = {-1.0};
    real_T xdot[1] = {-1.0};

    if (sizeof kExports / sizeof kExports[0] != GSI_EXPORT_COUNT) return Fail("export list has the wrong length");
    GSI_Initialize(&status);
    if (status != 0) return Fail("GSI_Initialize");
    GSI_GetModelName(name, &status);
    if (status != 0 || strcmp(name, "kvo_controller") != 0) return Fail("GSI_GetModelName");
    GSI_GetNumU(&nu, &status);
    if (nu != 4) return Fail("GSI_GetNumU");
    GSI_GetY(0.0, u, x, y, &status);
    GSI_GetDX(0.0, u, x, xdot, &status);
    if (y[0] != 0.0 || xdot[0] != -8.0 || status != 0) return Fail("GSI_GetY then GSI_GetDX");
    return 0;
}
