// Forwarding header: the dispatch limits, their setter and counters are in binder_host/limits.h
// with every other limit of the platform. Kept for programs that include it.
#pragma once

#include <binder_host/limits.h>
