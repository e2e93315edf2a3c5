// Port backend `ioport`: the legacy I/O card itself, by x86 port I/O
// (outb, outw, inb on 0x300..0x302). The process needs the CAP_SYS_RAWIO
// privilege (root); without it open fails with a message saying so.
// PLATFORM.INI [ports]: backend = ioport.
#pragma once

#include "dio/backend.h"

extern const port_backend ioport_port_backend;
