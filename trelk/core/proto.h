// SMTP server chief header of functions: the shared declarations of the
// core modules (logger, daily log, statistics, helpers, pid file, crash
// handler, descriptor monitor). SMTP-side modules include this one header.
#pragma once

#include "orvane.h"
#include "trelk/core/lib.h"
#include "stats.h"
#include "daylog.h"
#include "monitor.h"
#include "trelk/core/log.h"
