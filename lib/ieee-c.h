// The GPIB operations under the name the station code includes them by.
#pragma once

#include "ieee488/ieee488.h"
