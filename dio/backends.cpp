// The port backends of this build, looked up by PLATFORM.INI [ports] backend.
#include "backend.h"

const port_backend* const dio_backends[] = {
    &sim_port_backend,
    nullptr,
};
