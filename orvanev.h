// Version of the Orvane suite, shown by every program's -version switch.
#pragma once

#define ORVANE_VERSION "1.0.0"
#define ORVANE_VERSION_NUM 10000
