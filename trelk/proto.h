// SMTP server chief header of functions: the shared declarations of the
// core modules (logger, daily log, statistics, helpers, pid file, crash
// handler, descriptor monitor). SMTP-side modules include this one header.
#pragma once

#include "trelk/orvane.h"
#include "trelk/lib.h"
#include "trelk/stats.h"
#include "trelk/daylog.h"
#include "trelk/monitor.h"
#include "trelk/log.h"
